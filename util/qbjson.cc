#include "util/qbjson.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/json_parser/detail/read.hpp>
#include <algorithm>

namespace QB {

namespace {

namespace json = boost::property_tree::json_parser::detail;

// The reader's own tree building, which also notes the nodes that began as
// an array or an object (the tree alone cannot tell an empty one from "").
class NotingCallbacks : public json::standard_callbacks<boost::property_tree::ptree> {
public:
    explicit NotingCallbacks(JsonContainers *containers) : containers(containers) {}

    void on_begin_array()
    {
        standard_callbacks::on_begin_array();
        Note();
    }
    void on_begin_object()
    {
        standard_callbacks::on_begin_object();
        Note();
    }

private:
    // Right after a begin, the current value is the new node's data.
    void Note()
    {
        if (containers)
            containers->insert(&current_value());
    }

    JsonContainers *containers;
};

void ReadJsonInto(const std::string &text, const std::string &source, size_t maxValues,
                  JsonShape *measured, boost::property_tree::ptree *tree,
                  JsonContainers *containers)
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
    if (containers) containers->clear();
    // Reads the text where it lies: a request body is not copied once more.
    NotingCallbacks callbacks(containers);
    json::encoding<char> encoding;
    json::read_json_internal(text.begin(), text.end(), encoding, callbacks, std::string());
    tree->swap(callbacks.output());
    // The root's data moved with the swap; the nodes below it did not.
    if (containers && containers->erase(&callbacks.output().data()))
        containers->insert(&tree->data());
}

}  // namespace

boost::property_tree::ptree ReadJson(const std::string &text, const std::string &source,
                                     size_t maxValues, JsonShape *measured)
{
    boost::property_tree::ptree tree;
    ReadJsonInto(text, source, maxValues, measured, &tree, nullptr);
    return tree;
}

void ReadJson(const std::string &text, const std::string &source,
              boost::property_tree::ptree *tree, JsonContainers *containers)
{
    ReadJsonInto(text, source, SIZE_MAX, nullptr, tree, containers);
}

}  // namespace QB
