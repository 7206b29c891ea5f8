// The sorted table of names and texts that stands for a map of refs.
#include "util/reftable.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Adds the rows in the order given, repeated names included, so that sorting and replacing are
// left to the table; MapOf takes the same rows to build the expected result.
QB::RefTable Filled(const Rows &rows)
{
    QB::RefTable table;
    for (const auto &row : rows)
        table.Add(row.first, row.second);
    return table;
}

// What a std::map would hold after the same rows, each later row of a
// name replacing the earlier one.
std::map<std::string, std::string> MapOf(const Rows &rows)
{
    std::map<std::string, std::string> map;
    for (const auto &row : rows)
        map[row.first] = row.second;
    return map;
}

// Keeps the table's own iteration order, so comparing the result with a map's rows checks the
// sorting as well as the contents.
Rows RowsOf(const QB::RefTable &table)
{
    Rows rows;
    for (const auto &entry : table)
        rows.emplace_back(std::string(entry.first), std::string(entry.second));
    return rows;
}

TEST(RefTable, HoldsWhatAMapOfTheSameRowsHolds)
{
    const std::string id(40, 'a'), other(40, 'b');
    // In "three times, out of order" the last x wins, leaving a=1, b=1, x=3 and a size of 3. The
    // last case passes lengths (11 bytes of "refs/heads/" plus 2 or 3) because a plain literal
    // would end at the NUL. Its 0xc3 name must sort after the z one, as std::string compares bytes
    // as unsigned.
    const struct {
        const char *what;
        Rows rows;
    } cases[] = {
        {"nothing", {}},
        {"in order", {{"refs/heads/a", id}, {"refs/heads/b", other}, {"refs/tags/v1", id}}},
        {"out of order", {{"refs/tags/v1", id}, {"refs/heads/b", other}, {"refs/heads/a", id}}},
        {"a name twice in a row", {{"refs/heads/a", id}, {"refs/heads/a", other}}},
        {"a name again later",
         {{"refs/heads/b", id}, {"refs/heads/a", id}, {"refs/heads/c", id}, {"refs/heads/b", other}}},
        {"three times, out of order",
         {{"x", "1"}, {"a", "1"}, {"x", "2"}, {"b", "1"}, {"x", "3"}}},
        {"empty texts and an empty name", {{"refs/notes/x", ""}, {"", id}, {"refs/heads/a", ""}}},
        {"names that prefix each other",
         {{"refs/heads/ab", "2"}, {"refs/heads/a", "1"}, {"refs/heads/a/b", "3"}}},
        {"bytes above 0x7f and NULs",
         {{std::string("refs/heads/\xc3\xa9", 13), "1"}, {std::string("refs/heads/z\0x", 14), "2"}}},
    };
    for (const auto &c : cases) {
        const QB::RefTable table = Filled(c.rows);
        const auto map = MapOf(c.rows);
        EXPECT_EQ(Rows(map.begin(), map.end()), RowsOf(table)) << c.what;
        EXPECT_EQ(map.size(), table.size()) << c.what;
        EXPECT_EQ(map.empty(), table.empty()) << c.what;
        // The map hands its rows over sorted and without repeats, so equality must not depend on
        // how a table was filled.
        EXPECT_TRUE(table == QB::RefTable(map)) << c.what;
        for (const auto &row : map) {
            // An assertion that ends the test, since the find below is dereferenced and must not
            // be end().
            ASSERT_EQ(1u, table.count(row.first)) << c.what << ": " << row.first;
            EXPECT_EQ(row.second, table.at(row.first)) << c.what;
            EXPECT_EQ(row.first, table.find(row.first)->first) << c.what;
        }
    }
}

TEST(RefTable, MissingNamesAreNotFound)
{
    // The gaps let the names below fall before, between and after the rows; others are a prefix or
    // an extension of a stored name.
    const QB::RefTable table = {{"refs/heads/b", "1"}, {"refs/heads/d", "2"}};
    for (const char *name : {"refs/heads/a", "refs/heads/c", "refs/heads/e", "refs/heads/", "",
                             "refs/heads/bb", "refs/heads/b "}) {
        EXPECT_EQ(table.end(), table.find(name)) << name;
        EXPECT_EQ(0u, table.count(name)) << name;
        EXPECT_THROW(table.at(name), std::out_of_range) << name;
    }
    const QB::RefTable none;
    EXPECT_EQ(none.end(), none.find("refs/heads/b"));
}

// Far more than one block of text, with names longer than a block among
// them: nothing is lost or mixed where blocks end.
TEST(RefTable, ManyAndLongNamesCrossNoBlockBoundary)
{
    Rows rows;
    for (int i = 0; i < 30000; ++i) {
        // Descending, so that the table sorts them at the end.
        const std::string n = std::to_string(100000 - i);
        // The letter cycles with i, so neighbouring rows differ in text; i = 0 gives t100000 forty
        // times 'a', which the copy check below relies on.
        rows.emplace_back("refs/tags/t" + n, std::string(40, static_cast<char>('a' + i % 6)));
        // True for six values of i, 0 to 25000, giving names with 70000 to 95000 x's.
        if (i % 5000 == 0)
            rows.emplace_back("refs/heads/" + std::string(70000 + i, 'x'), n);
    }
    QB::RefTable table = Filled(rows);
    const auto map = MapOf(rows);
    EXPECT_EQ(Rows(map.begin(), map.end()), RowsOf(table));

    // Shrinking, copying and moving keep every row.
    table.ShrinkToFit();
    EXPECT_EQ(Rows(map.begin(), map.end()), RowsOf(table));
    QB::RefTable copy = table;
    QB::RefTable moved = std::move(table);
    EXPECT_TRUE(copy == moved);
    // The name is already there, so this replaces its text in the copy alone; the moved table must
    // keep the old one.
    copy.Add("refs/tags/t100000", "changed");
    EXPECT_EQ("changed", copy.at("refs/tags/t100000"));
    EXPECT_EQ(std::string(40, 'a'), moved.at("refs/tags/t100000"));
    EXPECT_FALSE(copy == moved);

    moved.clear();
    EXPECT_TRUE(moved.empty());
    // A cleared table must take new rows and show none of the old ones.
    moved.Add("refs/heads/a", "1");
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ((Rows{{"refs/heads/a", "1"}}), RowsOf(moved));
}

}  // namespace
