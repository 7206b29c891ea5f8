// ClientApi for scripts: connections a script opens and owns.
#pragma once

#include <vector>

#include "client/clientapi.h"
#include "script/bind.h"
#include "script/v9script.h"

class ClientApiLua : public ClientApi {
public:
    ClientApiLua() = default;
    ~ClientApiLua() override = default;

    // The highest "api" protocol level SetProtocol may ask for; 0: no limit.
    void SetMaxApiLevel(int level) { maxApiLevel = level; }
    void SetProtocol(const char *name, const char *value);

    // Registers the usertype "ClientApi" into target; new objects go through
    // the callbacks of *bindings (read at each new, so later ones count).
    static void doBindings(Lua::State &state, const Lua::Table &target,
                           const std::vector<v9script::ApiBinding> *bindings);

private:
    int maxApiLevel = 0;
};
