#include "script/clientscript.h"

#include <cstring>

#include "client/client.h"
#include "support/enviro.h"
#include "support/error.h"

ClientScript::ClientScript(Client *client) : connection(client)
{
    Enviro *env = client ? client->GetEnviro() : nullptr;
    if (const char *names = env ? env->Get("V9EXTENSIONS") : nullptr)
        SetScriptPaths(names);
}

ClientScript::~ClientScript() = default;

void ClientScript::SetScriptPaths(const char *list)
{
    if (!list)
        return;
    const char *comma = strchr(list, ',');
    if (!comma) {
        scripts.emplace_back(list);
        return;
    }
    const char *p = list;
    for (; comma; comma = strchr(p, ',')) {
        const char *b = p, *e = comma;
        while (b < e && *b == ' ')
            b++;
        while (e > b && e[-1] == ' ')
            e--;
        if (e > b)
            scripts.emplace_back(b, e);
        p = comma + 1;
    }
    if (*p) {
        while (*p == ' ')
            p++;
        scripts.emplace_back(p);
    }
}

void ClientScript::LoadScripts(bool, Error *)
{
    // No script host in this build: nothing is found, nothing is loaded.
}

ClientScriptResult ClientScript::RunCallbacks(const char *, const char *, ClientUser *, bool,
                                              Error *)
{
    return ClientScriptResult();
}
