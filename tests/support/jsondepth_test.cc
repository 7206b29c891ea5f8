#include "support/jsondepth.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Nest(int levels, const char *open, const char *close) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += "1";
    for (int i = 0; i < levels; ++i) s += close;
    return s;
}

TEST(JsonDepth, LimitCountsArraysAndObjectsOutsideStrings) {
    struct Case {
        std::string text;
        bool within;
    } cases[] = {
        {"", true},
        {"{\"a\": [1, 2, {\"b\": null}]}", true},
        {Nest(JsonMaxDepth, "[", "]"), true},
        {Nest(JsonMaxDepth + 1, "[", "]"), false},
        {Nest(JsonMaxDepth, "{\"a\":", "}"), true},
        {Nest(JsonMaxDepth + 1, "{\"a\":", "}"), false},
        {std::string(100000, '['), false},
        // Brackets in strings, escaped quotes included, do not count.
        {"[\"" + std::string(1000, '[') + "\"]", true},
        {"[\"\\\"" + std::string(1000, '{') + "\"]", true},
        {"[\"\\\\\"" + std::string(1000, '[') + "]", false},
        // Closers at the top level cannot buy depth.
        {std::string(1000, ']') + std::string(JsonMaxDepth + 1, '['), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(JsonDepthWithin(c.text.data(), c.text.size()), c.within) << c.text.substr(0, 40);
    }
    // Siblings are not nesting.
    std::string siblings;
    for (int i = 0; i < 1000; ++i) siblings += "[[1]],";
    siblings = "[" + siblings + "0]";
    EXPECT_TRUE(JsonDepthWithin(siblings.data(), siblings.size()));

    size_t where = 0;
    const std::string deep = "{\"k\": \"[\", \"v\": " + std::string(JsonMaxDepth, '[');
    EXPECT_FALSE(JsonDepthWithin(deep.data(), deep.size(), JsonMaxDepth, &where));
    EXPECT_EQ(where, deep.size() - 1);
}

}  // namespace
