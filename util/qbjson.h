// The service's one way into a JSON text from outside (request bodies,
// webhook payloads, the configuration file).
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>

namespace QB {

// Parses text into a tree.  Throws boost::property_tree::json_parser_error
// (source named in it) for a malformed text and for one that nests deeper
// than JsonMaxDepth, which is refused before the recursive reader runs.
boost::property_tree::ptree ReadJson(const std::string &text, const std::string &source);

}  // namespace QB
