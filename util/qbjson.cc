#include "util/qbjson.h"

#include <boost/property_tree/json_parser.hpp>
#include <algorithm>
#include <sstream>

#include "support/jsondepth.h"

namespace QB {

boost::property_tree::ptree ReadJson(const std::string &text, const std::string &source)
{
    size_t where = 0;
    if (!JsonDepthWithin(text.data(), text.size(), JsonMaxDepth, &where)) {
        const long line = 1 + std::count(text.begin(), text.begin() + where, '\n');
        throw boost::property_tree::json_parser_error(
            "nesting deeper than " + std::to_string(JsonMaxDepth) + " levels", source, line);
    }
    boost::property_tree::ptree tree;
    std::istringstream in(text);
    boost::property_tree::read_json(in, tree);
    return tree;
}

}  // namespace QB
