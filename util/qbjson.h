// The service's one way into a JSON text from outside (request bodies,
// webhook payloads, the configuration file).
#pragma once

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "support/jsondepth.h"

namespace QB {

// A text beyond the limits of ReadJson, refused before the reader ran.
class JsonLimitError : public boost::property_tree::json_parser::json_parser_error {
public:
    JsonLimitError(const std::string &message, const std::string &source, unsigned long line,
                   const JsonShape &shape)
        : json_parser_error(message, source, line), mShape(shape) {}
    // What the scan had counted when it stopped.
    const JsonShape &Shape() const { return mShape; }

private:
    JsonShape mShape;
};

// Parses text into a tree.  Throws boost::property_tree::json_parser_error
// (source named in it) for a malformed text, and its JsonLimitError for one
// that nests deeper than JsonMaxDepth or holds more than maxValues values,
// which is refused before the recursive reader runs.  *shape (when given)
// gets what the scan counted.
boost::property_tree::ptree ReadJson(const std::string &text, const std::string &source,
                                     size_t maxValues = SIZE_MAX, JsonShape *shape = nullptr);

// The nodes of a tree that were arrays or objects in the text, by the
// address of their data: an empty one reads as "", as an empty string does.
// A copy of the tree has nodes of its own, which the set does not know.
using JsonContainers = std::set<const std::string *>;

// ReadJson into *tree (swapped in, so that its nodes stay where they were
// made), with *containers its nodes that were arrays or objects.
void ReadJson(const std::string &text, const std::string &source,
              boost::property_tree::ptree *tree, JsonContainers *containers);

// Whether node, of a tree ReadJson filled with containers, was an array or
// an object.
inline bool IsJsonContainer(const JsonContainers &containers,
                            const boost::property_tree::ptree &node)
{
    return containers.count(&node.data()) != 0;
}

}  // namespace QB
