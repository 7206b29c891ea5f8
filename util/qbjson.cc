#include "util/qbjson.h"

#include <boost/property_tree/json_parser.hpp>
#include <algorithm>
#include <istream>
#include <streambuf>

namespace QB {

namespace {

// Reads the text where it lies: a request body is not copied once more.
class TextInput : public std::streambuf {
public:
    explicit TextInput(const std::string &text) {
        char *begin = const_cast<char *>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

}  // namespace

boost::property_tree::ptree ReadJson(const std::string &text, const std::string &source,
                                     size_t maxValues, JsonShape *measured)
{
    size_t where = 0;
    JsonShape shape;
    const bool within =
        JsonShapeWithin(text.data(), text.size(), JsonMaxDepth, maxValues, &shape, &where);
    if (measured) *measured = shape;
    if (!within) {
        const long line = 1 + std::count(text.begin(), text.begin() + where, '\n');
        const std::string what = shape.depth > JsonMaxDepth
                                     ? "nesting deeper than " + std::to_string(JsonMaxDepth) +
                                           " levels"
                                     : "more than " + std::to_string(maxValues) + " values";
        throw JsonLimitError(what, source, line, shape);
    }
    boost::property_tree::ptree tree;
    TextInput buffer(text);
    std::istream in(&buffer);
    boost::property_tree::read_json(in, tree);
    return tree;
}

}  // namespace QB
