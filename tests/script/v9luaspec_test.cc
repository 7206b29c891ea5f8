// Server forms as Lua tables: field names of tagged output, the definition
// cache, and the conversions between tagged output, form text and tables.

#include "script/v9luaspec.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/spec.h"
#include "support/error.h"
#include "support/strdict.h"
#include "tests/script/bindtest.h"

namespace {

using V9Lua::SpecCache;
using V9Lua::SpecDataV9Lua;

const char *const kBuiltinTypes[] = {"branch", "change", "client",   "depot",   "group", "job",
                                     "label",  "ldap",   "protect",  "remote",  "repo",  "server",
                                     "spec",   "stream", "triggers", "typemap", "user"};

std::string Fmt(const Error &e) {
    StrBuf out;
    e.Fmt(&out);
    return std::string(out.Text(), out.Length());
}

// A Lua state with `same(a, b)`: nil when the two values are deeply equal,
// else the path of the first difference.
struct SpecState {
    Lua::State s;
    SpecCache cache;
    SpecState() {
        bindtest::OpenAll(s);
        s.Run(R"(
            function same(a, b, path)
                path = path or "t"
                if type(a) ~= "table" or type(b) ~= "table" then
                    if a == b and math.type(a) == math.type(b) then return nil end
                    return path .. ": " .. tostring(a) .. " ~= " .. tostring(b)
                end
                for k, v in pairs(a) do
                    local d = same(v, b[k], path .. "." .. tostring(k))
                    if d then return d end
                end
                for k, v in pairs(b) do
                    if a[k] == nil then return path .. "." .. tostring(k) .. ": extra" end
                end
                return nil
            end)");
    }
    void Give(const char *name, const Lua::Table &t) { s.Globals().Set(name, t); }
    bindtest::Outcome Try(const std::string &body) { return bindtest::Try(s, body); }
    Lua::Table Make(const std::string &expr) {
        s.Run("__made = " + expr);
        return s.Global<Lua::Table>("__made");
    }
};

TEST(V9Forms, SplitFieldName) {
    const struct {
        const char *name, *base, *index;
    } cases[] = {
        {"View0", "View", "0"},
        {"otherOpen12", "otherOpen", "12"},
        {"Foo1,2", "Foo", "1,2"},
        {"md5", "md", "5"},
        {"a,", "a", ","},
        {"Description", "Description", ""},
        {"123", "123", ""},
        {"1,2", "1,2", ""},
        {"", "", ""},
        {"x1y", "x1y", ""},
        {"rev2x10", "rev2x", "10"},
    };
    for (const auto &c : cases) {
        std::string base = "stale", index = "stale";
        SpecCache::SplitFieldName(c.name, base, index);
        EXPECT_EQ(base, c.base) << c.name;
        EXPECT_EQ(index, c.index) << c.name;
    }
}

using Vars = std::vector<std::pair<std::string, std::string>>;

// Variables in the order given, a name given twice kept twice.
struct Tagged {
    std::vector<std::pair<std::string, std::string>> vars;
    StrPtrDict dict;
    explicit Tagged(std::vector<std::pair<std::string, std::string>> v) : vars(std::move(v)) {
        for (auto &p : vars)
            dict.SetVar(StrPtr(p.first.c_str(), static_cast<int>(p.first.size())),
                        StrPtr(p.second.c_str(), static_cast<int>(p.second.size())));
    }
};

TEST(V9Forms, TaggedOutputBecomesATable) {
    const struct {
        const char *what;
        std::vector<std::pair<std::string, std::string>> vars;
        const char *want;
    } cases[] = {
        {"numbered names make an array",
         {{"View0", "a"}, {"View1", "b"}, {"View2", "c"}},
         R"({View = {"a", "b", "c"}})"},
        {"a count before its elements",
         {{"otherOpen", "2"}, {"otherOpen0", "x"}, {"otherOpen1", "y"}},
         R"({otherOpen = "2", otherOpen0 = "x", otherOpen1 = "y"})"},
        {"a count after its elements",
         {{"otherOpen0", "x"}, {"otherOpen1", "y"}, {"otherOpen", "2"}},
         R"({otherOpen = {"x", "y"}, otherOpens = "2"})"},
        {"digits at the end split all the same",
         {{"md5", "abc"}, {"depotFile", "//d/f"}},
         R"({md = {[6] = "abc"}, depotFile = "//d/f"})"},
        {"a repeated name: s appended, the third overwrites",
         {{"rev", "1"}, {"rev", "2"}, {"rev", "3"}},
         R"({rev = "1", revs = "3"})"},
        {"protocol variables are left out",
         {{"specdef", "X;;"}, {"func", "client-FstatInfo"}, {"specFormatted", ""}, {"Root", "/w"}},
         R"({Root = "/w"})"},
        {"two levels, counting from 0 and an empty part as 0",
         {{"Foo1,2", "b"}, {"Foo0,0", "a"}, {"Bar,", "z"}},
         R"({Foo = {{"a"}, {nil, nil, "b"}}, Bar = {{"z"}}})"},
        {"values keep their bytes", {{"data", std::string("a\0b", 3)}}, R"({data = "a\0b"})"},
        {"an index past any array: kept whole, no array made for it",
         {{"View9223372036854775807", "a"},
          {"Foo1,99999999999999999999", "b"},
          {"View0", "c"},
          {"View2147483646", "d"},
          {"View2147483647", "e"},
          {"View0,18446744073709551616", "f"}},
         R"({View = {"c", [2147483647] = "d"}, View9223372036854775807 = "a",
             ["Foo1,99999999999999999999"] = "b", View2147483647 = "e",
             ["View0,18446744073709551616"] = "f"})"},
    };
    for (const auto &c : cases) {
        SpecState st;
        Tagged t(c.vars);
        st.Give("got", st.cache.TaggedToTable(&t.dict, st.s));
        bindtest::Outcome o = st.Try(std::string("return same(got, ") + c.want + ")");
        EXPECT_TRUE(o.ok) << c.what << ": " << o.text;
        EXPECT_EQ(o.text, "nil") << c.what;
    }
}

TEST(V9Forms, PutFieldRefusesAPlainValueWhereALevelIsNeeded) {
    SpecState st;
    Lua::Table t = st.Make("{}");
    st.cache.PutField(t, "Foo1", "plain", st.s);
    EXPECT_THROW(st.cache.PutField(t, "Foo1,2", "deep", st.s), Lua::Error);
    st.Give("t", t);
    EXPECT_EQ(st.Try(R"(return same(t, {Foo = {nil, "plain"}}))").text, "nil");
}

TEST(V9Forms, PutFieldTracesAboveLevelTwo) {
    SpecState st;
    Lua::Table t = st.Make("{n = 'x'}");
    st.cache.debug = 2;
    testing::internal::CaptureStderr();
    st.cache.PutField(t, "Root", "/w", st.s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    st.cache.debug = 3;
    testing::internal::CaptureStderr();
    st.cache.PutField(t, "Root", "/v", st.s);
    st.cache.PutField(t, "View0", "a", st.s);
    st.cache.PutField(t, "Foo1,2", "b", st.s);
    st.cache.PutField(t, "n0", "c", st.s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "... Roots -> /v\n"
              "... View -> [0] = a\n"
              "... Foo -> [1][2] = b\n"
              "... n0 -> c\n");
}

TEST(V9Forms, DefinitionsAreTheBuiltinsUntilTheServerSendsOthers) {
    SpecCache cache;
    for (const char *type : kBuiltinTypes) {
        ASSERT_TRUE(cache.HasDefinition(type)) << type;
        Error e;
        Spec spec(cache.Definition(type)->c_str(), "", &e);
        EXPECT_EQ(e.GetSeverity(), E_EMPTY) << type << ": " << Fmt(e);
        EXPECT_GT(spec.Count(), 0) << type;
    }
    for (const char *absent : {"Client", "CLIENT", "clients", "", "tag"})
        EXPECT_FALSE(cache.HasDefinition(absent)) << absent;

    cache.SetDefinition("tag", "Tag;code:1;;");
    cache.SetDefinition("client", "Client;code:301;;");
    EXPECT_TRUE(cache.HasDefinition("tag"));
    EXPECT_FALSE(cache.HasDefinition("Tag"));
    EXPECT_EQ(*cache.Definition("client"), "Client;code:301;;");

    cache.RestoreBuiltins();
    EXPECT_FALSE(cache.HasDefinition("tag"));
    EXPECT_NE(cache.Definition("client")->find("Root;code:307"), std::string::npos);
}

TEST(V9Forms, StreamParentViewWithoutACodeNumberStillConverts) {
    SpecState st;
    Error e;
    Spec spec(st.cache.Definition("stream")->c_str(), "", &e);
    ASSERT_EQ(e.GetSeverity(), E_EMPTY) << Fmt(e);
    SpecElem *pv = spec.Find("ParentView", nullptr);
    ASSERT_NE(pv, nullptr);
    EXPECT_EQ(pv->code, 0);
    EXPECT_EQ(std::string(pv->values.Text()), "noinherit/inherit");

    Lua::Table t =
        st.cache.FormToTable("stream", "Stream:\t//s/main\n\nParentView:\tinherit\n", &e, st.s);
    ASSERT_EQ(e.GetSeverity(), E_EMPTY) << Fmt(e);
    st.Give("t", t);
    EXPECT_EQ(st.Try(R"(return same(t, {Stream = "//s/main", ParentView = "inherit"}))").text,
              "nil");
}

// One value per field of a definition: two for a list, lines for a text.
std::string ValueFor(const SpecElem &el, int x) {
    std::string tag(el.tag.Text());
    if (el.IsText()) return "First line of " + tag + ".\n\tindented\nlast line\n";
    if (el.IsList()) return "//" + tag + "/" + std::to_string(x) + "/... //ws/" + tag + "/...";
    if (el.type == SDT_LINE) return "a line for " + tag;
    if (el.type == SDT_DATE) return "2026/12/16 05:44:08";
    return "w" + tag;
}

TEST(V9Forms, BuiltinTypesRoundTrip) {
    for (const char *type : kBuiltinTypes) {
        SpecState st;
        const std::string &def = *st.cache.Definition(type);
        Error e;
        Spec spec(def.c_str(), "", &e);
        ASSERT_EQ(e.GetSeverity(), E_EMPTY) << type;

        // The same fields as a Lua table and as tagged variables.
        Lua::Table want = st.Make("{}");
        StrBufDict tagged;
        tagged.SetVar("func", "client-FstatInfo");
        int lists = 0;
        for (int i = 0; i < spec.Count(); ++i) {
            const SpecElem &el = *spec.Get(i);
            std::string tag(el.tag.Text());
            if (!el.IsList()) {
                want.Set(tag, ValueFor(el, 0));
                tagged.SetVar(tag.c_str(), ValueFor(el, 0).c_str());
                continue;
            }
            ++lists;
            Lua::Table items = st.Make("{}");
            for (int x = 0; x < 2; ++x) {
                items.Set(x + 1, ValueFor(el, x));
                tagged.SetVar(StrPtr(tag.c_str()), x, StrPtr(ValueFor(el, x).c_str()));
            }
            want.Set(tag, items);
        }
        st.Give("want", want);

        StrBuf form;
        st.cache.TableToForm(type, want, form, &e, st.s);
        ASSERT_EQ(e.GetSeverity(), E_EMPTY) << type << ": " << Fmt(e);
        std::string text(form.Text(), form.Length());
        for (int i = 0; i < spec.Count(); ++i)
            EXPECT_NE(("\n" + text).find(std::string("\n") + spec.Get(i)->tag.Text() + ":"),
                      std::string::npos)
                << type << " lacks " << spec.Get(i)->tag.Text() << " in\n"
                << text;

        st.Give("parsed", st.cache.FormToTable(type, text, &e, st.s));
        ASSERT_EQ(e.GetSeverity(), E_EMPTY) << type << ": " << Fmt(e);
        EXPECT_EQ(st.Try("return same(want, parsed)").text, "nil") << type << "\n" << text;

        st.Give("fromTags", st.cache.TaggedFormToTable(&tagged, def, st.s));
        EXPECT_EQ(st.Try("return same(want, fromTags)").text, "nil") << type;
        EXPECT_EQ(lists > 0, std::string(type) != "job" && std::string(type) != "ldap" &&
                                 std::string(type) != "repo")
            << type;
    }
}

TEST(V9Forms, ClientFormText) {
    SpecState st;
    Error e;
    st.Give("t", st.cache.FormToTable("client", R"(# A client form.

Client:	ws1

Root:	/home/u/ws1

Options:	noallwrite noclobber

Description:
	Built for
	the tests.

View:
	//depot/... //ws1/...
	-//depot/tmp/... //ws1/tmp/...
)",
                                      &e, st.s));
    ASSERT_EQ(e.GetSeverity(), E_EMPTY) << Fmt(e);
    EXPECT_EQ(st.Try(R"(return same(t, {Client = "ws1", Root = "/home/u/ws1",
        Options = "noallwrite noclobber", Description = "Built for\nthe tests.\n",
        View = {"//depot/... //ws1/...", "-//depot/tmp/... //ws1/tmp/..."}}))")
                  .text,
              "nil");

    StrBuf form;
    st.cache.TableToForm("client", st.Make(R"({Client = "ws1", Root = "/r",
        View = {"//depot/... //ws1/..."}, Description = "One.\n"})"),
                         form, &e, st.s);
    ASSERT_EQ(e.GetSeverity(), E_EMPTY) << Fmt(e);
    EXPECT_EQ(
        std::string(form.Text()),
        "Client:\tws1\n\nDescription:\n\tOne.\n\nRoot:\t/r\n\nView:\n\t//depot/... //ws1/...\n");
}

TEST(V9Forms, OnlyStringsCountWhenFormatting) {
    const struct {
        const char *what, *type, *table, *form;
    } cases[] = {
        {"a number is no value", "job", R"({Job = "j1", User = 7, Status = "open"})",
         "Job:\tj1\n\nStatus:\topen\n"},
        {"the same as a string is", "job", R"({Job = "j1", User = "7"})", "Job:\tj1\n\nUser:\t7\n"},
        {"a boolean or a table is no value", "job",
         R"({Job = true, User = {"u"}, Status = "open"})", "Status:\topen\n"},
        {"tags are matched exactly", "job", R"({job = "j1", Status = "open"})", "Status:\topen\n"},
        {"one string instead of an array", "branch", R"({Branch = "b", View = "//a/... //b/..."})",
         "Branch:\tb\n"},
        {"an array with a hole", "branch", R"({Branch = "b", View = {"v1", "v2", nil, "v4"}})",
         "Branch:\tb\n\nView:\n\tv1\n\tv2\n"},
        {"a number in the array ends it", "branch", R"({Branch = "b", View = {"v1", 2, "v3"}})",
         "Branch:\tb\n\nView:\n\tv1\n"},
    };
    for (const auto &c : cases) {
        SpecState st;
        Error e;
        StrBuf form;
        st.cache.TableToForm(c.type, st.Make(c.table), form, &e, st.s);
        EXPECT_EQ(e.GetSeverity(), E_EMPTY) << c.what;
        EXPECT_EQ(std::string(form.Text()), c.form) << c.what;
    }
}

TEST(V9Forms, ConversionFailures) {
    SpecState st;
    st.cache.SetDefinition("broken", "Name;type:nosuch;;");

    {  // No definition: both directions say so, the output is left alone.
        Error e;
        StrBuf form;
        form.Set("kept");
        st.cache.TableToForm("Client", st.Make("{Client = 'c'}"), form, &e, st.s);
        EXPECT_EQ(Fmt(e), "No specdef available. Cannot convert hash to a Tarsel form");
        EXPECT_EQ(e.GetSeverity(), E_FAILED);
        EXPECT_EQ(e.GetId(0)->code, 0x30000000);
        EXPECT_EQ(e.GetGeneric(), 0);
        EXPECT_EQ(std::string(form.Text()), "kept");

        Error f;
        EXPECT_FALSE(st.cache.FormToTable("nosuch", "Client:\tc\n", &f, st.s).Valid());
        EXPECT_EQ(Fmt(f), "No specdef available. Cannot convert Tarsel form to a hash");
        EXPECT_EQ(f.GetId(0)->code, 0x30000000);
    }
    {  // A definition that does not decode.
        Error e;
        StrBuf form;
        form.Set("kept");
        st.cache.TableToForm("broken", st.Make("{Name = 'n'}"), form, &e, st.s);
        EXPECT_TRUE(e.Test());
        EXPECT_EQ(std::string(form.Text()), "kept");

        Error f;
        EXPECT_FALSE(st.cache.FormToTable("broken", "Name:\tn\n", &f, st.s).Valid());
        EXPECT_TRUE(f.Test());

        Tagged t(Vars{{"Name", "n"}});
        EXPECT_FALSE(st.cache.TaggedFormToTable(&t.dict, "Name;type:nosuch;;", st.s).Valid());
    }
    {  // Form text that does not parse.
        Error e;
        EXPECT_FALSE(st.cache.FormToTable("job", "Job:\tj\n\nNoSuchField:\tx\n", &e, st.s).Valid());
        EXPECT_TRUE(e.Test());
        EXPECT_NE(Fmt(e).find("NoSuchField"), std::string::npos) << Fmt(e);

        Error g;
        EXPECT_FALSE(st.cache.FormToTable("job", "Job:\tj1\nJob:\tj2\n", &g, st.s).Valid());
        EXPECT_TRUE(g.Test());
    }
}

TEST(V9Forms, TaggedFormTakesTheDefinitionsFieldsAndTheExtraTags) {
    SpecState st;
    Tagged t(Vars{{"Job", "j1"},
                  {"Status", "open"},
                  {"Unlisted", "dropped"},
                  {"extraTag0", "Team"},
                  {"Team", "core"},
                  {"extraTag1", "Gone"},
                  {"extraTag2", "Label3"},
                  {"Label3", "late"},
                  {"extraTag4", "Never"},
                  {"Never", "seen"}});
    st.Give("t", st.cache.TaggedFormToTable(&t.dict, *st.cache.Definition("job"), st.s));
    EXPECT_EQ(st.Try(R"(return same(t, {Job = "j1", Status = "open", Team = "core",
                                          Label = {nil, nil, nil, "late"}}))")
                  .text,
              "nil");
}

TEST(V9Forms, ListFieldOverAPlainValueIsATypeError) {
    SpecState st;
    Error e;
    Spec spec(st.cache.Definition("branch")->c_str(), "", &e);
    Lua::Table t = st.Make("{View = 'plain'}");
    SpecDataV9Lua data(st.s, t);
    EXPECT_THROW(spec.Parse("View:\n\tv1\n", &data, &e, 0), Lua::Error);

    // A single field replaces what it held.
    Lua::Table u = st.Make("{Owner = {}}");
    SpecDataV9Lua other(st.s, u);
    spec.Parse("Owner:\tme\n", &other, &e, 0);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    EXPECT_EQ(u.Get<std::string>("Owner"), "me");
}

}  // namespace
