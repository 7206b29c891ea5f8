// Map for scripts.  Every member is a thin layer over MapApi; what is ours
// is the text form of a line: an optional prefix character for the type
// ("-" exclude, "+" overlay, "&" andmap), double quotes around a side with
// blanks, and a blank between the sides.

#include "script/v9luamap.h"

#include <utility>

#include "support/strbuf.h"

namespace V9Lua {

namespace {

// The result is a view that borrows the buffer of s, so s has to stay alive and unchanged for as
// long as the StrPtr is used. The callers here pass it straight into a single MapApi call.
StrPtr Ptr(const std::string &s) {
    return StrPtr(s.c_str(), static_cast<int>(s.size()));
}

// Copies by length, not up to a zero byte, and turns a null side into an empty string, so callers
// can ask for an index without checking the pointer.
std::string Text(const StrPtr *s) {
    return s ? std::string(s->Text(), static_cast<size_t>(s->Length())) : std::string();
}

// The type a prefix character stands for; false for any other character.
bool PrefixType(char c, MapType &type) {
    // type is written only when the character is a prefix. Callers rely on this: they set
    // MapTypeInclude first and keep it when the function returns false.
    switch (c) {
        case '-':
            type = MapTypeExclude;
            return true;
        case '+':
            type = MapTypeOverlay;
            return true;
        case '&':
            type = MapTypeDitto;
            return true;
        default:
            return false;
    }
}

// The inverse of PrefixType. A type without a prefix character, such as MapTypeInclude, gives an
// empty string, so the result can be put in front of a path without a test. A new prefix has to be
// added to both switches.
const char *Prefix(MapType type) {
    switch (type) {
        case MapTypeExclude:
            return "-";
        case MapTypeOverlay:
            return "+";
        case MapTypeDitto:
            return "&";
        default:
            return "";
    }
}

bool HasBlank(const std::string &s) {
    return s.find(' ') != std::string::npos;
}

// One argument of the two-sided insert: quotes dropped, leading blanks and
// tabs skipped, a prefix character at the start taken as the type.
std::string ReadSide(const std::string &arg, MapType &type) {
    // position counts the characters taken so far, the prefix included, so only the first one can
    // be a prefix: "+-x" gives the overlay type and the path "-x". Quotes do not count, which is
    // why a prefix just inside an opening quote is still found.
    std::string out;
    bool quoted = false;
    size_t position = 0;
    for (char c : arg) {
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        // Leading blanks are dropped only outside quotes, so a quoted side can begin with a blank.
        if ((c == ' ' || c == '\t') && position == 0 && !quoted) continue;
        if (position == 0 && PrefixType(c, type)) {
            position++;
            continue;
        }
        out += c;
        position++;
    }
    return out;
}

}  // namespace

// map is set by every constructor and is never null afterwards; the other members use it without a
// check.
V9MapMaker::V9MapMaker() : map(std::make_unique<MapApi>()) {}

// Lines are copied in index order because order carries meaning in a mapping: a later line
// overrides an earlier one where they overlap.
V9MapMaker::V9MapMaker(V9MapMaker &other) : map(std::make_unique<MapApi>()) {
    const int n = other.map->Count();
    for (int i = 0; i < n; i++)
        map->Insert(*other.map->GetLeft(i), *other.map->GetRight(i), other.map->GetType(i));
}

void V9MapMaker::ParseSides(const std::string &leftArg, const std::string &rightArg,
                            std::string &left, std::string &right, MapType &type) {
    // Both calls share type and the right side is read last, so its prefix wins when both have
    // one: "-//a" with "+//b" gives an overlay. A side without a prefix leaves the type alone.
    type = MapTypeInclude;
    left = ReadSide(leftArg, type);
    right = ReadSide(rightArg, type);
}

void V9MapMaker::ParseLine(const std::string &line, std::string &left, std::string &right,
                           MapType &type) {
    left.clear();
    right.clear();
    // One pass splits the line, with quotes removed along the way. For example, "-//a b/..." in
    // quotes followed by //c/... leaves left as -//a b/... and right as //c/..., because the blank
    // inside the quotes does not end the left side.
    bool quoted = false, onRight = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (c == ' ' && !quoted) {
            // The first blank outside quotes ends the left side; later
            // ones are dropped.
            if (!onRight) {
                onRight = true;
                quoted = false;
            }
            continue;
        }
        (onRight ? right : left) += c;
    }
    type = MapTypeInclude;
    // The prefix is looked for only after the split, when the quotes are gone, so it is found both
    // in quoted and in bare lines. It must come off before left is copied to right below, or a
    // line with one path would carry the prefix into its right side.
    if (!left.empty() && PrefixType(left[0], type)) left.erase(0, 1);
    // A line with one path maps it onto itself.
    if (right.empty()) right = left;
}

// One side with a blank is enough to quote both. An exclude of //a b onto //c becomes "-//a b"
// "//c", which ParseLine splits back into the same sides and type.
std::string V9MapMaker::FormatLine(const std::string &left, const std::string &right,
                                   MapType type) {
    // The prefix goes inside the opening quote, where the parsers look for it.
    if (HasBlank(left) || HasBlank(right))
        return "\"" + std::string(Prefix(type)) + left + "\" \"" + right + "\"";
    return Prefix(type) + left + " " + right;
}

void V9MapMaker::Insert(const std::string &line) {
    std::string left, right;
    MapType type;
    ParseLine(line, left, right, type);
    map->Insert(Ptr(left), Ptr(right), type);
}

void V9MapMaker::Insert(const std::string &leftArg, const std::string &rightArg) {
    std::string left, right;
    MapType type;
    ParseSides(leftArg, rightArg, left, right, type);
    map->Insert(Ptr(left), Ptr(right), type);
}

// No match gives nullopt, which keeps it apart from a translation whose text is empty.
std::optional<std::string> V9MapMaker::Translate(const std::string &path, bool forward) {
    StrBuf to;
    if (!map->Translate(Ptr(path), to, forward ? MapLeftRight : MapRightLeft)) return std::nullopt;
    return std::string(to.Text(), static_cast<size_t>(to.Length()));
}

// True when the path matches either side of the map; the backward translation is tried only if the
// forward one finds nothing.
bool V9MapMaker::Includes(const std::string &path) {
    return Translate(path, true) || Translate(path, false);
}

// Swaps the sides of each line while its type and its place in the order stay. The old MapApi is
// destroyed at the assignment, so a reference obtained from Api() before the call must not be used
// after it.
void V9MapMaker::Reverse() {
    auto reversed = std::make_unique<MapApi>();
    const int n = map->Count();
    for (int i = 0; i < n; i++)
        reversed->Insert(*map->GetRight(i), *map->GetLeft(i), map->GetType(i));
    map = std::move(reversed);
}

std::shared_ptr<V9MapMaker> V9MapMaker::Join(V9MapMaker &a, V9MapMaker &b) {
    // The join runs on copies, so neither operand is rewritten by it.
    V9MapMaker left(a), right(b);
    std::unique_ptr<MapApi> joined(left.map->Join(MapLeftRight, *right.map, MapLeftRight));
    // A join without a result becomes an empty map, which keeps the rule that map is not null.
    if (!joined) joined = std::make_unique<MapApi>();
    // The adopting constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<V9MapMaker>(new V9MapMaker(std::move(joined)));
}

std::vector<std::string> V9MapMaker::Lhs() {
    std::vector<std::string> out;
    const int n = map->Count();
    for (int i = 0; i < n; i++) {
        // Quoting looks at this side alone, unlike FormatLine, and the prefix goes inside the
        // quotes. An exclude of //a b is listed as "-//a b", quotes included.
        std::string left = Text(map->GetLeft(i));
        std::string text = Prefix(map->GetType(i)) + left;
        out.push_back(HasBlank(left) ? "\"" + text + "\"" : text);
    }
    return out;
}

// Entry i belongs to the same line as entry i of Lhs. The type is not shown here; only the left
// list carries it.
std::vector<std::string> V9MapMaker::Rhs() {
    std::vector<std::string> out;
    const int n = map->Count();
    for (int i = 0; i < n; i++) {
        std::string right = Text(map->GetRight(i));
        out.push_back(HasBlank(right) ? "\"" + right + "\"" : right);
    }
    return out;
}

// Each entry is a full line that the one-argument insert can read again.
std::vector<std::string> V9MapMaker::ToA() {
    std::vector<std::string> out;
    const int n = map->Count();
    for (int i = 0; i < n; i++)
        out.push_back(FormatLine(Text(map->GetLeft(i)), Text(map->GetRight(i)), map->GetType(i)));
    return out;
}

void V9MapMaker::doBindings(Lua::State &state, const Lua::Table &target) {
    using M = V9MapMaker;
    // join can be called with the two maps alone or on a map with both as arguments. In the second
    // form the receiver takes no part in the result.
    Lua::Usertype<M>(state, "Map")
        .Set("join", Lua::Overload{[](M &a, M &b) { return M::Join(a, b); },
                                   [](M &, M &a, M &b) { return M::Join(a, b); }})
        .Set("insert", Lua::Overload{[](M &m, const std::string &line) { m.Insert(line); },
                                     [](M &m, const std::string &left, const std::string &right) {
                                         m.Insert(left, right);
                                     }})
        .Set("clear", [](M &m) { m.Clear(); })
        .Set("count", [](M &m) { return m.Count(); })
        .Set("isempty", [](M &m) { return m.Count() == 0; })
        .Set("translate",
             Lua::Overload{[](M &m, const std::string &path) { return m.Translate(path); },
                           [](M &m, const std::string &path, bool forward) {
                               return m.Translate(path, forward);
                           }})
        .Set("reverse", [](M &m) { m.Reverse(); })
        .Set("includes", [](M &m, const std::string &path) { return m.Includes(path); })
        .Set("lhs", [](M &m) { return Lua::AsTable{m.Lhs()}; })
        .Set("rhs", [](M &m) { return Lua::AsTable{m.Rhs()}; })
        .Set("to_a", [](M &m) { return Lua::AsTable{m.ToA()}; })
        .Set("new", Lua::Overload{[] { return std::make_unique<M>(); },
                                  [](M &other) { return std::make_unique<M>(other); }})
        .RegisterIn(target);
}

}  // namespace V9Lua
