#include "remote-v9qb/callgit.h"

#include <limits>
#include <sstream>

#include "remote-v9qb/interrupt.h"
#include "support/error.h"
#include "support/runcmd.h"
#include "support/strbuf.h"
#include "util/qbexception.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

namespace {

const char kSource[] = "remote-v9qb/callgit";

[[noreturn]] void ThrowCallFailed(int line) {
    throw QbGeneralException(GeneralTerminating, "Error calling git.", kSource, line);
}

}  // namespace

StrVec CallGit(const StrVec &args, const std::string &input, int *status) {
    if (args.empty() || input.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        ThrowCallFailed(__LINE__);

    RunArgv argv;
    argv.AddCmd(GetGitPath().c_str());
    for (const std::string &arg : args)
        argv.AddArg(arg.c_str());
    const std::string label = "git " + args[0];

    std::stringstream trace;
    trace << "cmd=\"git " << MaskUrlCredentials(Join(args, " ")) << "\"\n";
    LogStreamText(2, trace);

    // The runner feeds the input while it drains the output, so neither
    // side can fill its pipe and wait for the other.
    StrBuf in, out;
    in.Set(input.data(), static_cast<int>(input.size()));
    Error e;
    RunCommandIo child;
    child.RunChild(argv, RCF_PIPES, child.Fds(), &e);
    // A signal that ends the helper meanwhile stops this child first.
    StopOnInterrupt stop(child.GetPid());
    const int exitStatus = child.RunIo(in, &out, &e);
    if (e.GetSeverity() >= E_FAILED)
        ThrowCallFailed(__LINE__);

    StrVec lines = Split(std::string(out.Text(), out.Length()), "\n");
    for (const std::string &line : lines) {
        trace << "{" << label << "} <<< " << MaskUrlCredentials(line) << "\n";
        LogStreamText(2, trace);
    }
    if (status)
        *status = exitStatus;
    return lines;
}

}  // namespace QB
