// What the client-library tests share: a private HOME and a clean V9*
// environment for each test, the stand-in server run as its own program on
// loopback, and a ClientUser that records every callback.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/clientprogress.h"
#include "client/clientuser.h"
#include "i18n/charset.h"
#include "standin/admin.h"
#include "standin/command.h"
#include "standin/server.h"
#include "standin/store.h"
#include "support/error.h"
#include "support/strdict.h"

extern char **environ;

namespace clienttest {

inline std::string Fmt(const Error &e)
{
    StrBuf out;
    e.Fmt(&out);
    return out.Text();
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
}

// Whether anything (a dangling link too) is at path.
inline bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The permission bits at path; -1 when nothing is there.
inline int Mode(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Every V9* variable (and the few others the library reads) removed, HOME
// and TMPDIR pointing into a fresh directory; all restored afterwards.
class CleanEnvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (char **e = environ; *e; e++)
            saved.emplace_back(*e);
        std::vector<std::string> drop;
        for (const std::string &kv : saved) {
            std::string name = kv.substr(0, kv.find('='));
            if (!name.compare(0, 2, "V9") || name == "TEMP" || name == "TMP" || name == "LANG" ||
                name == "USER" || name == "PWD")
                drop.push_back(name);
        }
        for (const std::string &name : drop)
            unsetenv(name.c_str());
        char tmpl[] = "/tmp/client-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        base = tmpl;
        home = base + "/home";
        ASSERT_EQ(0, mkdir(home.c_str(), 0700));
        setenv("HOME", home.c_str(), 1);
        setenv("TMPDIR", base.c_str(), 1);
    }
    void TearDown() override
    {
        // A Client that translated set the process's file-name set.
        GlobalCharSet::Set(0);
        clearenv();
        for (const std::string &kv : saved) {
            size_t eq = kv.find('=');
            setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
        }
        if (!base.empty())
            (void)system(("rm -rf '" + base + "'").c_str());
    }

    std::string EnviroFile() { return ReadFile(home + "/.v9enviro"); }

    std::vector<std::string> saved;
    std::string base;
    std::string home;
};

// v9d-standin serve on a loopback port the kernel picks.
class Standin {
public:
    // prefix: "tcp" or "ssl".
    bool Start(const std::string &dir, const char *prefix = "tcp")
    {
        mkdir(dir.c_str(), 0700);
        root = dir + "/server";
        std::string why;
        if (!standin::Store::Init(root, &why)) {
            ADD_FAILURE() << why;
            return false;
        }
        int out[2];
        if (pipe(out) != 0)
            return false;
        std::string address = std::string(prefix) + ":127.0.0.1:0";
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            // A test that dies (a sanitizer's abort) must not leave the
            // server running: it holds ctest's output pipe open.
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
                _exit(127);
            dup2(out[1], 1);
            close(out[0]);
            std::string prog = std::string(KORVO_BINARY_DIR) + "/v9d-standin";
            // Threads, not a process per connection: a sanitized fork and
            // exit cost more than most sessions (the forking server has
            // tests of its own).
            execl(prog.c_str(), prog.c_str(), "serve", root.c_str(), "--port", address.c_str(),
                  "--threads", nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char ch;
        while (read(out[0], &ch, 1) == 1 && ch != '\n')
            line += ch;
        close(out[0]);
        int n = atoi(line.c_str());
        if (n <= 0) {
            ADD_FAILURE() << "the stand-in said: " << line;
            return false;
        }
        port = std::string(prefix) + ":127.0.0.1:" + std::to_string(n);
        return true;
    }
    ~Standin()
    {
        if (pid <= 0)
            return;
        // A session thread still waiting on a client that never closed
        // holds the server's stop: after ten seconds it is killed.
        kill(pid, SIGTERM);
        int status;
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid, &status, WNOHANG) != 0)
                return;
            usleep(100000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // The commands the server received with their arguments, one per line
    // (the trace without its session and user fields).
    std::string Trace()
    {
        std::istringstream in(ReadFile(root + "/trace"));
        std::string line, out;
        while (std::getline(in, line)) {
            size_t user = line.find('\t');
            size_t command = user == std::string::npos ? user : line.find('\t', user + 1);
            out += (command == std::string::npos ? line : line.substr(command + 1)) + "\n";
        }
        return out;
    }
    void Fault(const std::string &name, const std::string &value)
    {
        Admin({"fault", "set", name, value});
    }
    // An administrator's command on the server's root, input on its
    // standard input.
    void Admin(const std::vector<std::string> &args, const std::string &input = "")
    {
        std::string why;
        ASSERT_TRUE(TryAdmin(args, input, &why)) << why;
    }
    // The same, false with the command's error text in *why.
    bool TryAdmin(const std::vector<std::string> &args, const std::string &input,
                  std::string *why)
    {
        std::vector<std::string> all = {root};
        all.insert(all.end(), args.begin(), args.end());
        std::istringstream in(input);
        std::ostringstream out, err;
        if (standin::RunAdmin(all, in, out, err) == 0)
            return true;
        *why = err.str();
        return false;
    }

    std::string root;
    std::string port;
    pid_t pid = -1;
};

// The stand-in served from a thread of this process, with command
// families of the test's own besides the program's.
class LocalStandin {
public:
    bool Start(const std::string &dir, std::vector<const standin::CommandFamily *> families,
               int serverLevel = standin::kDefaultServerLevel)
    {
        mkdir(dir.c_str(), 0700);
        root = dir + "/local-server";
        std::string why;
        if (!standin::Store::Init(root, &why)) {
            ADD_FAILURE() << why;
            return false;
        }
        standin::ServeOptions o;
        o.root = root;
        o.port = "tcp:127.0.0.1:0";
        o.threads = true;
        o.serverLevel = serverLevel;
        o.replyTimeoutMs = 60000;
        server.reset(new standin::Server(o));
        for (const standin::CommandFamily *f : families)
            server->AddCommands(*f);
        if (!server->Start(&why)) {
            ADD_FAILURE() << why;
            return false;
        }
        port = "tcp:127.0.0.1:" + std::to_string(server->Port());
        loop = std::thread([this]() { server->Run(); });
        return true;
    }
    ~LocalStandin()
    {
        if (server) {
            server->Stop();
            loop.join();
        }
    }

    std::string root;
    std::string port;
    std::unique_ptr<standin::Server> server;
    std::thread loop;
};

// Every call a progress indicator gets, in order.
class LogProgress : public ClientProgress {
public:
    explicit LogProgress(std::vector<std::string> *log) : log(log) {}
    LogProgress(std::vector<std::string> *log, int type) : log(log)
    {
        log->push_back("new " + std::to_string(type));
    }
    ~LogProgress() override { log->push_back("deleted"); }
    void Description(const StrPtr *text, int units) override
    {
        log->push_back("desc " + std::string(text->Text()) + " " + std::to_string(units));
    }
    void Total(int64_t total) override { log->push_back("total " + std::to_string(total)); }
    int Update(int64_t position) override
    {
        log->push_back("update " + std::to_string(position));
        return 0;
    }
    void Done(int status) override { log->push_back("done " + std::to_string(status)); }

    std::vector<std::string> *log;
};

// Records what a command hands its ClientUser.
class Recorder : public ClientUser {
public:
    void Message(Error *e) override
    {
        messages.push_back(Fmt(*e));
        severities.push_back(e->GetSeverity());
        ClientUser::Message(e);
    }
    void HandleError(Error *e) override { errors.push_back(Fmt(*e)); }
    void OutputInfo(char level, const char *data) override
    {
        info.push_back(std::string(1, level) + data);
    }
    void Finished() override { finished++; }

    // The value of one "probevars" answer line, e.g. Var("command user").
    std::string Var(const std::string &field) const
    {
        std::string prefix = "0" + field + ": ";
        for (const std::string &line : info)
            if (!line.compare(0, prefix.size(), prefix))
                return line.substr(prefix.size());
        return "<unset>";
    }

    std::vector<std::string> messages;
    std::vector<int> severities;
    std::vector<std::string> errors;
    std::vector<std::string> info;
    int finished = 0;
};

}  // namespace clienttest
