// Family "server": the server specs.
//
//   server -o [--exists] ID   the server spec of ID as one tagged record
//                             (UpdateCachedRepos as UpdateCachedRepos0,
//                             1, ...); without a saved spec the template,
//                             or with --exists the error "Server ID
//                             doesn't exist."
#include "standin/command.h"
#include "standin/messages.h"
#include "standin/names.h"
#include "standin/serverspec.h"
#include "support/error.h"
#include "support/msgs.h"

namespace standin {

namespace {

const char kUsage[] = "server -o [--exists] serverID";

void Server(Command &cmd, Error *e)
{
    if (!cmd.Flag('o') || cmd.Args().size() != 1) {
        e->Set(MsgServer::Usage) << kUsage;
        return;
    }
    const std::string &id = cmd.Args()[0];
    std::string why;
    if (!CheckName(NAME_SERVER, id, &why)) {
        e->Set(MsgStandin::BadOption) << "server id" << id.c_str();
        return;
    }
    ServerSpec spec;
    if (!cmd.GetStore().GetServerSpec(id, &spec, &why)) {
        if (why != "no server spec " + id) {
            e->Set(MsgServer::InternalError) << why.c_str();
            return;
        }
        if (cmd.LongFlag(LO_EXISTS)) {
            e->Set(MsgStandin::NoSuchServer) << id.c_str();
            return;
        }
        spec = ServerTemplate(id);
    }
    Fields fields = {{"ServerID", id}};
    for (const auto &field : spec)
        if (field.first != "ServerID")
            fields.push_back(field);
    cmd.TaggedForm(fields, ServerSpecDef());
}

const CommandRow kRows[] = {
    {"user-server", Server, "o", Options::OPT_ONE, kUsage, CMD_EXISTS_OPTION},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};

}  // namespace

extern const CommandFamily kServerFamily;
const CommandFamily kServerFamily = {"server", kRows};

}  // namespace standin
