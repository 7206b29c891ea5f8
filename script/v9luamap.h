// Map for scripts: a view mapping (V9.Map) over the client library's MapApi,
// with the mapping lines read from and written back to their text form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "map/mapapi.h"
#include "script/bind.h"

namespace V9Lua {

class V9MapMaker {
public:
    V9MapMaker();
    // An independent copy: every line of other, in order.  Reading other
    // runs its pending disambiguation, hence the non-const reference.
    V9MapMaker(V9MapMaker &other);
    V9MapMaker &operator=(const V9MapMaker &) = delete;

    // One line in its text form: [prefix]left, a blank, right, with double
    // quotes around a side that holds blanks.
    void Insert(const std::string &line);
    // The two sides given apart; a prefix on either sets the type.
    void Insert(const std::string &left, const std::string &right);

    void Clear() { map->Clear(); }
    int Count() { return map->Count(); }
    std::optional<std::string> Translate(const std::string &path, bool forward = true);
    bool Includes(const std::string &path);
    void Reverse();
    // a's right sides matched against b's left sides; a and b keep their lines.
    static std::shared_ptr<V9MapMaker> Join(V9MapMaker &a, V9MapMaker &b);

    std::vector<std::string> Lhs();
    std::vector<std::string> Rhs();
    std::vector<std::string> ToA();

    MapApi &Api() { return *map; }

    // The text parsers behind Insert, for callers that want the parts.
    static void ParseLine(const std::string &line, std::string &left, std::string &right,
                          MapType &type);
    static void ParseSides(const std::string &leftArg, const std::string &rightArg,
                           std::string &left, std::string &right, MapType &type);
    // The text form of one line.
    static std::string FormatLine(const std::string &left, const std::string &right, MapType type);

    // Registers the usertype "Map" into target (the global table V9).
    static void doBindings(Lua::State &state, const Lua::Table &target);

private:
    explicit V9MapMaker(std::unique_ptr<MapApi> adopted) : map(std::move(adopted)) {}

    std::unique_ptr<MapApi> map;
};

}  // namespace V9Lua
