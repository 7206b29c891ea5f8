/*
 * Checks a character trie by inserting keys with distinct pointers and comparing each lookup
 * result with the pointer stored. Lookups go through FindUncompacted first, then Compact runs, and
 * after that both search methods must agree. Later insertions into a compacted trie are covered
 * too, as is a trie with no keys.
 */
#include "support/chartrie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CharTrieTest, FindBeforeAndAfterCompact) {
    int v[8];
    struct Entry {
        const char *key;
        void *value;
    } entries[] = {
        {"release", &v[0]},        {"protocol", &v[1]},  {"errorHandler", &v[2]}, {"re", &v[3]},
        {"client-Message", &v[4]}, {"\xe9t\xe9", &v[5]}, {"\x01", &v[6]},         {"\xff", &v[7]},
    };
    struct Probe {
        const char *key;
        void *value;
    } probes[] = {
        {"release", &v[0]},    {"protocol", &v[1]}, {"re", &v[3]},        {"rel", nullptr},
        {"releases", nullptr}, {"proto", nullptr},  {"\xe9t\xe9", &v[5]}, {"\xe9t", nullptr},
        {"\x01", &v[6]},       {"\xff", &v[7]},     {"zzz", nullptr},     {"errorHandlex", nullptr},
        {"", nullptr},
    };
    CharTrie t;
    for (const Entry &e : entries) t.Insert(e.key, e.value);
    for (const Probe &p : probes) EXPECT_EQ(t.FindUncompacted(p.key), p.value) << p.key;
    t.Compact();
    // The lowest first byte is 0x01 and the highest 0xff, so the root spans 0xff - 0x01 + 1 = 255
    // slots. Bytes must be ordered as unsigned, or 0xff would sort below 0x01.
    EXPECT_EQ(t.FirstChar(), 1);
    EXPECT_EQ(t.ChildCount(), 0xff);
    for (const Probe &p : probes) {
        EXPECT_EQ(t.Find(p.key), p.value) << p.key;
        EXPECT_EQ(t.FindUncompacted(p.key), p.value) << p.key;
    }
    // The empty key puts its value on the root itself, and Find sees it without another Compact.
    int root;
    t.Insert("", &root);
    EXPECT_EQ(t.Find(""), &root);
}

TEST(CharTrieTest, CompactedNodesSpanOnlyTheirChildren) {
    CharTrie t;
    int a, b;
    t.Insert("m", &a);
    t.Insert("q", &b);
    t.Compact();
    EXPECT_EQ(t.FirstChar(), 'm');
    // Two keys give five slots, 'm' to 'q'. "n" probes a hole inside the span, "l" and "r" the
    // positions just outside its ends.
    EXPECT_EQ(t.ChildCount(), 'q' - 'm' + 1);
    EXPECT_EQ(t.Find("l"), nullptr);
    EXPECT_EQ(t.Find("n"), nullptr);
    EXPECT_EQ(t.Find("r"), nullptr);
    EXPECT_EQ(t.Find("q"), &b);

    // A later insert outside a compacted span widens the node again.
    int c;
    t.Insert("a", &c);
    EXPECT_EQ(t.Find("a"), &c);
    EXPECT_EQ(t.Find("m"), &a);
    t.Compact();
    EXPECT_EQ(t.Find("q"), &b);
    EXPECT_EQ(t.FirstChar(), 'a');

    CharTrie empty;
    empty.Compact();
    EXPECT_EQ(empty.ChildCount(), 0);
    EXPECT_EQ(empty.Find("x"), nullptr);
    EXPECT_EQ(empty.Find(""), nullptr);
}

}  // namespace
