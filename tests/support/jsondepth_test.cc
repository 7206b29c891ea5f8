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

// Values are what a tree reader makes a node of: containers, strings,
// numbers and literals; the names of members are not counted.
TEST(JsonShape, CountsValuesNotNamesInTheSameScan) {
    struct Case {
        std::string text;
        size_t values;
        int depth;
    } cases[] = {
        {"", 0, 0},
        {"\"x\"", 1, 0},
        {"[]", 1, 1},
        {"[1,2,3]", 4, 1},
        {"[ -1.5e3 , true,null ,false]", 5, 1},
        {"{\"a\": 1, \"b\": [true, null, \"x\"]}", 6, 2},
        {"{\"k\" :\n\"v\"}", 2, 1},
        // Quotes, colons and brackets inside strings are text.
        {"[\"a\\\":b\", \"[{\"]", 3, 1},
        {"{\"a\":{\"b\":{\"c\":{}}}}", 4, 4},
        // Literals side by side are the reader's to refuse; each counts.
        {"1 2 3", 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        JsonShape shape;
        EXPECT_TRUE(JsonShapeWithin(c.text.data(), c.text.size(), JsonMaxDepth, c.values, &shape));
        EXPECT_EQ(shape.values, c.values);
        EXPECT_EQ(shape.depth, c.depth);
        if (c.values == 0) continue;
        // One value fewer allowed: refused at the value too many.
        size_t where = 12345;
        EXPECT_FALSE(JsonShapeWithin(c.text.data(), c.text.size(), JsonMaxDepth, c.values - 1,
                                     &shape, &where));
        EXPECT_EQ(shape.values, c.values);
        EXPECT_LT(where, c.text.size());
    }
    // A flat array of a million numbers is refused where the limit is passed.
    std::string flat = "[";
    for (int i = 0; i < 1000000; ++i) flat += "1,";
    flat += "1]";
    size_t where = 0;
    JsonShape shape;
    EXPECT_FALSE(JsonShapeWithin(flat.data(), flat.size(), JsonMaxDepth, 1000, &shape, &where));
    EXPECT_EQ(where, 1u + 2 * 999);  // the 1001st value: the array, then 999 numbers before it
    EXPECT_EQ(shape.values, 1001u);
}

}  // namespace
