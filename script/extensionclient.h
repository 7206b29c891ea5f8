// ExtensionClient: a client-side extension script.  Besides the base
// namespace its state has Orvan.Core.Client (the hook actions, messages and
// prompts to the running command's user, GetVar for the connection's
// context), and its loginSSO becomes the caller data's single-sign-on entry.
#pragma once

#include <memory>

#include "script/extension.h"

class ExtensionClient : public Extension {
public:
    class extImpl53client;

    // callerData must be an ExtensionCallerDataC.
    ExtensionClient(int engineType, int apiVersion,
                    std::unique_ptr<ExtensionCallerData> callerData, Error *e);
    ~ExtensionClient() override;

    // Takes the extension switches of ClientApi out of the script's reach.
    void RemoveExtensionControls();

    ExtensionCallerDataC *ClientData() {
        return dynamic_cast<ExtensionCallerDataC *>(GetCallerData());
    }
};

class ExtensionClient::extImpl53client : public Extension::extImpl53 {
public:
    extImpl53client(ExtensionClient *owner, Error *e);
    void doBindings(Error *e) override;
    void RemoveExtensionControls();

private:
    ExtensionClient *Self() { return static_cast<ExtensionClient *>(owner); }
    Lua::State &State() { return owner->GetImpl()->GetState(); }
    int LoginSSO(StrBuf &data, StrBuf &result, int wordCount, std::vector<std::string> args,
                 std::unordered_map<std::string, std::string> vars, Error *e);
};
