// Family "transmit": files to the client over several connections at once.
//
//   sendall [-n workers] [-b blocks] [-s size] LOCALDIR CLIENTDIR
//       every regular file of LOCALDIR to CLIENTDIR/<name>: the client is
//       asked (client-ReceiveFiles) to open that many extra connections,
//       each running "transmit" with the token of this delivery.  One
//       record: "files", "sent" and "failed" ("yes" when the client
//       reported a failed transfer).
//   transmit -tTOKEN [-bN] [-sN] [-r] [-p]
//       one extra connection: takes files of the delivery one at a time,
//       until none is left, and writes a record "file", "size" for each.
//
// The delivery lives in DIR/tmp/transmit.TOKEN (a manifest, and one claim
// and one sent marker per file), so it works with one process per
// connection as well as with threads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "standin/command.h"
#include "standin/conversation.h"
#include "standin/messages.h"
#include "standin/scratch.h"
#include "standin/session.h"
#include "standin/transfer.h"
#include "support/error.h"
#include "support/msgs.h"

namespace standin {

namespace {

const char kPrefix[] = "transmit.";

struct Item {
    std::string local;
    std::string path;
};

std::vector<std::string> RegularFiles(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (struct dirent *ent = readdir(d)) {
        std::string name = ent->d_name;
        struct stat st;
        if (name != "." && name != ".." && lstat((dir + "/" + name).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            out.push_back(name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Tokens are what mkdtemp made: letters and digits only, so a token from a
// client can never name anything but a delivery folder.
bool TokenOk(const std::string &t)
{
    if (t.empty() || t.size() > 32)
        return false;
    for (char c : t)
        if (!isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool ReadManifest(const std::string &dir, std::vector<Item> *items)
{
    std::ifstream in(dir + "/manifest");
    if (!in)
        return false;
    std::string local, path;
    while (std::getline(in, local) && std::getline(in, path))
        items->push_back({local, path});
    return true;
}

size_t CountSent(const std::string &dir, size_t n)
{
    size_t sent = 0;
    for (size_t i = 0; i < n; i++)
        sent += access((dir + "/sent-" + std::to_string(i)).c_str(), F_OK) == 0;
    return sent;
}

void SendAll(Command &cmd, Error *e)
{
    if (cmd.Args().size() != 2) {
        e->Set(MsgServer::Usage) << "sendall [-n workers] [-b blocks] [-s size] localdir clientdir";
        return;
    }
    Session &s = cmd.GetSession();
    ScratchDir delivery;
    std::string why;
    if (!delivery.Make(s.Settings().root, "transmit", &why)) {
        e->Set(MsgStandin::ServerFile) << why.c_str();
        return;
    }
    const std::string &where = delivery.Path();
    const std::string token = where.substr(where.rfind(kPrefix) + sizeof kPrefix - 1);
    const std::vector<std::string> names = RegularFiles(cmd.Args()[0]);
    {
        std::ofstream m(delivery.File("manifest"));
        for (const std::string &n : names)
            m << cmd.Args()[0] << "/" << n << "\n" << cmd.Args()[1] << "/" << n << "\n";
        if (!m) {
            e->Set(MsgStandin::ServerFile) << ("cannot write " + delivery.File("manifest")).c_str();
            return;
        }
    }

    s.SetVar("token", token.c_str());
    s.SetVar("peer", cmd.Value('n', 0, "2").c_str());
    if (cmd.Flag('b'))
        s.SetVar("blockCount", cmd.Value('b').c_str());
    if (cmd.Flag('s'))
        s.SetVar("scanSize", cmd.Value('s').c_str());
    s.SetVar("confirm", "dm-TransmitFailed");
    if (!s.Send("client-ReceiveFiles")) {
        e->Set(MsgStandin::FileNotSent) << "the delivery";
        return;
    }
    // The client handles its messages in order: the acknowledgement comes
    // once every worker has finished, after the failure report if any.
    bool failed = false;
    Conversation talk(s);
    talk.Expect("dm-TransmitFailed", [&](Rpc *, Error *) { failed = true; });
    talk.Expect("dm-TransmitDone", [](Rpc *, Error *) {});
    s.SetVar("confirm", "dm-TransmitDone");
    if (!talk.Call("client-Ack", e))
        return;
    if (talk.Answer() == "dm-TransmitFailed" && !talk.Wait(e))
        return;
    cmd.Tagged({{"files", std::to_string(names.size())},
                {"sent", std::to_string(CountSent(delivery.Path(), names.size()))},
                {"failed", failed ? "yes" : "no"}});
}

void Transmit(Command &cmd, Error *e)
{
    const std::string token = cmd.Value('t');
    if (!TokenOk(token)) {
        e->Set(MsgStandin::BadOption) << "token" << token.c_str();
        return;
    }
    Session &s = cmd.GetSession();
    const std::string dir = s.Settings().root + "/tmp/" + kPrefix + token;
    std::vector<Item> items;
    if (!ReadManifest(dir, &items)) {
        e->Set(MsgStandin::BadOption) << "token" << token.c_str();
        return;
    }
    for (size_t i = 0; i < items.size(); i++) {
        const std::string claim = dir + "/claim-" + std::to_string(i);
        Fd mine(open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!mine.Ok())
            continue;
        FileToClient f;
        f.local = items[i].local;
        f.path = items[i].path;
        f.perms = "rw";
        SendResult r;
        if (!SendToClient(s, f, e, &r))
            return;
        Fd sent(open((dir + "/sent-" + std::to_string(i)).c_str(),
                     O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        cmd.Tagged({{"file", f.path}, {"size", std::to_string(r.size)}});
    }
}

const CommandRow kRows[] = {
    {"user-sendall", SendAll, "n:b:s:", Options::OPT_TWO,
     "sendall [-n workers] [-b blocks] [-s size] localdir clientdir", 0},
    {"user-transmit", Transmit, "t:b:s:rp", Options::OPT_NONE,
     "transmit -t token [-b blocks] [-s size] [-r] [-p]", 0},
    {nullptr, nullptr, nullptr, 0, nullptr, 0},
};

}  // namespace

extern const CommandFamily kTransmitFamily;
const CommandFamily kTransmitFamily = {"transmit", kRows};

}  // namespace standin
