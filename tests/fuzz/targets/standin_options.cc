// A stand-in command's options and operands as a client sends them: the
// input's first byte picks a row shape, the rest is split at NUL bytes
// into positional arguments, which the wrapper's parse takes apart.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rpc/rpcbuffer.h"
#include "rpc/rpcservice.h"
#include "standin/command.h"
#include "support/error.h"

namespace {

void Nothing(standin::Command &, Error *) {}

const standin::CommandRow kShapes[] = {
    {"user-a", Nothing, "", 0, "a", 0},
    {"user-b", Nothing, "s", Options::OPT_NONE, "b [-s]", 0},
    {"user-c", Nothing, "am:", Options::OPT_ONE | Options::OPT_TWO, "c [-a] [-m x] x [y]", 0},
    {"user-d", Nothing, "n#x+v.", Options::OPT_MORE | Options::OPT_DEFAULT, "d ...", 0},
    {"user-e", Nothing, "q$", 0, "e", 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const standin::CommandRow &row = kShapes[data[0] % (sizeof kShapes / sizeof kShapes[0])];
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    RpcService service;
    standin::SessionSettings settings;
    standin::Session session(&service, settings);
    size_t start = 0;
    for (size_t i = 0; i <= rest.size(); i++) {
        if (i == rest.size() || rest[i] == '\0') {
            session.SetVar(StrPtr(""), StrPtr(rest.data() + start, static_cast<int>(i - start)));
            start = i + 1;
        }
    }
    session.SetVar("func", row.func);
    Error e;
    session.Loopback(&e);
    if (e.Test())
        abort();
    standin::Command cmd(session, row, row.func + 5);
    Error pe;
    if (cmd.ParseOptions(&pe)) {
        if (cmd.Args().size() > static_cast<size_t>(session.GetArgc()))
            abort();
        cmd.Flag('a');
        cmd.Value('m');
    }
    return 0;
}
