// JSON request bodies (QB::ParseJsonRequest): the mirror administration
// calls, and the reader every later JSON body goes through.  A malformed
// text is an exception its callers catch.  The same reader noting arrays
// and objects (the configuration file's) notes only nodes of its tree.
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>

#include "korvo/qbhttp.h"
#include "util/qbjson.h"

namespace {

void Collect(const boost::property_tree::ptree &node, std::set<const std::string *> *all) {
    all->insert(&node.data());
    for (const auto &child : node) Collect(child.second, all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    try {
        QB::ParseJsonRequest(text);
    } catch (const std::exception &) {
    }
    try {
        boost::property_tree::ptree tree;
        QB::JsonContainers containers;
        QB::ReadJson(text, "fuzz", &tree, &containers);
        std::set<const std::string *> all;
        Collect(tree, &all);
        for (const std::string *noted : containers)
            if (!all.count(noted)) abort();
    } catch (const std::exception &) {
    }
    return 0;
}
