// The trace file a script run in tracing mode writes: its layout, which
// functions it follows, and how a trace that cannot be written ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "script/v9luadebug.h"
#include "script/v9script.h"
#include "support/strbuf.h"

namespace {

using Debug = v9script::impl53::Debug;

// Renders an error as the text a user would see. The tests compare the result with an empty string
// to mean that nothing went wrong, so a failure prints the actual message.
std::string Text(const Error &e) {
    StrBuf out;
    e.Fmt(&out);
    return out.Text();
}

// Reads the whole file in binary, so line endings reach the comparison unchanged. A file that
// cannot be opened gives an empty string rather than an error.
std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the file held. The stream is a temporary that closes at the end of the
// statement, so the text is on disk before a script or the trace opens the file.
void Spill(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A private directory, removed with what the test left in it.
struct TempDir {
    std::string path;
    TempDir() {
        // This has to be a writable array, because mkdtemp puts the chosen name over the six X's
        // in place.
        char tmpl[] = "/tmp/v9luadebug.XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        // The path is empty when mkdtemp failed, and then there is nothing to remove.
        if (!path.empty()) system(("rm -rf '" + path + "'").c_str());
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Keeps Debian's argparse.lua off package.path, so the stored module loads.
struct NoFileModules {
    // Lua 5.3 reads this variable when it opens its package library, so it must be set before the
    // script state exists. The value has no double semicolon, which would splice the default path
    // back in.
    NoFileModules() { setenv("LUA_PATH_5_3", "/nonexistent-korvo/?.lua", 1); }
    ~NoFileModules() { unsetenv("LUA_PATH_5_3"); }
};

// The trace file with each entry's header checked and cut off.
std::string Body(const std::string &trace, const std::string &label) {
    // The header is seconds, a dot, exactly nine digits, the process id and the label, each
    // followed by one blank. The label goes into the pattern unescaped, so it must hold no regex
    // characters.
    const std::regex header("^[0-9]+\\.[0-9]{9} " + std::to_string(getpid()) + " " + label + " ");
    std::istringstream in(trace);
    std::string line, out;
    while (std::getline(in, line)) {
        std::smatch m;
        // The blank line after "End of script" belongs to that entry and carries no header of its
        // own, so empty lines pass through unchecked.
        if (!line.empty()) {
            EXPECT_TRUE(std::regex_search(line, m, header)) << "no header: " << line;
            // The pattern takes just one blank after the label, so the indentation in front of the
            // line number stays and can be compared.
            line = m.suffix();
        }
        out += line + "\n";
    }
    return out;
}

// A script engine that traces from its construction on. "End of script" is written when the engine
// is destroyed, so a test that reads the finished trace lets this object go out of scope first.
struct Traced {
    // Declared before the engine so that the search path is already in place when the Lua state is
    // created.
    NoFileModules paths;
    Error made;
    // The trace keeps a pointer to this label and reads it for each entry. It stands before the
    // engine so that it is destroyed after it, because the closing entry still needs it.
    StrBuf label;
    v9script script{v9script::ENGINE_LUA_53, 20191, &made};

    explicit Traced(const TempDir &dir, const char *name = "run1") {
        label.Set(name);
        Error e;
        StrBuf where;
        where.Set(dir.path.c_str());
        script.SetDebugLevel(1, &label, where, &e);
        EXPECT_EQ(Text(e), "");
    }
};

}  // namespace

// Nanoseconds are padded to nine digits, so 5000 becomes 000005000.
TEST(ScriptTrace, HeaderLayout) {
    StrBuf pid, label, out;
    pid.Set("4711");
    label.Set("job");
    // 5 microseconds after a whole second.
    Debug::FormatHeader(&out, 1700000000, 5000, pid, &label);
    EXPECT_STREQ(out.Text(), "1700000000.000005000 4711 job ");
    out.Clear();
    // The largest nanosecond value fills all nine digits without a carry into the seconds. A null
    // label leaves its field empty but keeps both separators, hence the two blanks at the end.
    Debug::FormatHeader(&out, 0, 999999999, pid, nullptr);
    EXPECT_STREQ(out.Text(), "0.999999999 4711  ");
}

// Line numbers in a trace come from Lua, while the text beside them comes from this split, so both
// must agree on what ends a line. A carriage return and a newline next to each other, in either
// order, are one break, and a final break opens no further line.
TEST(ScriptTrace, SourceLinesAreNumberedAsLuaCountsThem) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(Debug::SplitLines(""), Lines{});
    EXPECT_EQ(Debug::SplitLines("a\nb\n"), (Lines{"a", "b"}));
    EXPECT_EQ(Debug::SplitLines("a\r\nb\n\rc\rd"), (Lines{"a", "b", "c", "d"}));
    EXPECT_EQ(Debug::SplitLines("a\n\nb"), (Lines{"a", "", "b"}));
    // The first two break characters pair up as one end of line and the remaining newline is a
    // second one, which leaves an empty line between a and b.
    EXPECT_EQ(Debug::SplitLines("a\n\r\nb"), (Lines{"a", "", "b"}));
}

TEST(ScriptTrace, FileLayout) {
    struct Case {
        const char *name;
        const char *script;
        const char *body;  // %s: the script's path, %o: the other file's
    } cases[] = {
        {"main chunk and internal modules only",
         "local argparse = require('argparse')\n"
         "local p = argparse('prog')\n"
         "p:argument('x')\n"
         "assert(p:parse({'1'}).x == '1')\n",
         "Start of script\nEnd of script\n\n"},
        {"functions, nested calls and returns",
         "local x = 0\n"
         "\n"
         "local function f(a)\n"
         "  x = x + a\n"
         "end\n"
         "f(1)\n"
         "local function g()\n"
         "  f(2)\n"
         "end\n"
         "g()\n",
         "Start of script\n"
         "%s\n"
         "    3 >>>  local function f(a)\n"
         "    4 >>>    x = x + a\n"
         "    5 >>>  end\n"
         "    5 >>>  end\n"
         "    7 >>>  local function g()\n"
         "    8 >>>    f(2)\n"
         "    3 >>> >>>  local function f(a)\n"
         "    4 >>> >>>    x = x + a\n"
         "    5 >>> >>>  end\n"
         "    5 >>> >>>  end\n"
         "    9 >>>  end\n"
         "    9 >>>  end\n"
         "End of script\n\n"},
        {"text loaded without a file",
         "local h = load('return function()\\n  return 1\\nend', '=loaded')()\n"
         "h()\n",
         "Start of script\n"
         "loaded\n"
         "    1 >>>  unknown\n"
         "    2 >>>  unknown\n"
         "    3 >>>  unknown\n"
         "End of script\n\n"},
        {"a line past the file's end, and a change of source",
         "local h = load('\\n\\n\\n\\n\\n\\n\\nreturn function() end', '@%o')()\n"
         "local function k() h() end\n"
         "k()\n",
         "Start of script\n"
         "%s\n"
         "    2 >>>  local function k() h() end\n"
         "    2 >>>  local function k() h() end\n"
         "%o\n"
         "    8 >>> >>>  unknown\n"
         "    8 >>> >>>  unknown\n"
         "    8 >>> >>>  unknown\n"
         "%s\n"
         "    2 >>>  local function k() h() end\n"
         "End of script\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "script.lua", other = dir / "other.lua";
        auto fill = [&](std::string text) {
            // The search restarts from the beginning after each replacement, so it ends only
            // because the paths contain neither placeholder.
            for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, path);
            for (size_t at; (at = text.find("%o")) != std::string::npos;) text.replace(at, 2, other);
            return text;
        };
        // The script needs filling as well as the expected body, since one case names the other
        // file as the source of the text it loads.
        Spill(path, fill(c.script));
        Spill(other, "-- one line\n");
        {
            // The inner block destroys the engine before the trace is read, which puts the closing
            // entry in the file.
            Traced t(dir);
            Error e;
            EXPECT_TRUE(t.script.RunFile(path.c_str(), &e)) << Text(e);
        }
        EXPECT_EQ(Body(Slurp(dir / Debug::kFileName), "run1"), fill(c.body));
    }
}

// The line already in the file must survive, and two engines in turn add their entries after it.
TEST(ScriptTrace, RunsAppendAndEntriesReadTheLabelWhenWritten) {
    TempDir dir;
    const std::string trace = dir / Debug::kFileName;
    Spill(trace, "kept\n");
    {
        Traced t(dir, "first");
        // Changed after the first entry was written, so the opening entry says first and the
        // closing one says later.
        t.label.Set("later");
    }
    {
        Traced t(dir, "second");
        Error e;
        EXPECT_TRUE(t.script.RunString("local function f() end f()", &e)) << Text(e);
    }
    const std::string pid = std::to_string(getpid());
    const std::regex layout(
        "kept\n"
        "[0-9.]+ " + pid + " first Start of script\n"
        "[0-9.]+ " + pid + " later End of script\n\n"
        "[0-9.]+ " + pid + " second Start of script\n"
        "[0-9.]+ " + pid + " second ocal function f\\(\\) end f\\(\\)\n"
        "[0-9.]+ " + pid + " second     1 >>>  unknown\n"
        "[0-9.]+ " + pid + " second     1 >>>  unknown\n"
        "[0-9.]+ " + pid + " second     1 >>>  unknown\n"
        "[0-9.]+ " + pid + " second End of script\n\n");
    const std::string text = Slurp(trace);
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST(ScriptTrace, TraceFileThatCannotBeOpenedIsAnErrorAndTheRunGoesOn) {
    TempDir dir;
    const std::string victim = dir / "victim";
    Spill(victim, "untouched\n");
    struct Case {
        const char *name;
        std::string directory;
        // Null when nothing is to be put in place. The directory is then not created either, which
        // is what makes that case fail.
        void (*plant)(const std::string &trace, const std::string &victim);
        const char *error;  // after the trace file's path
    } cases[] = {
        {"missing directory", dir / "none", nullptr, ": No such file or directory"},
        {"link planted under the name", dir / "link",
         [](const std::string &trace, const std::string &v) { symlink(v.c_str(), trace.c_str()); },
         ": Too many levels of symbolic links"},
        {"FIFO planted under the name", dir / "fifo",
         [](const std::string &trace, const std::string &) { mkfifo(trace.c_str(), 0600); },
         ": not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string trace = c.directory + "/" + Debug::kFileName;
        if (c.plant) {
            mkdir(c.directory.c_str(), 0700);
            c.plant(trace, victim);
        }
        Error made, e;
        v9script script(v9script::ENGINE_LUA_53, 20191, &made);
        StrBuf where;
        where.Set(c.directory.c_str());
        script.SetDebugLevel(1, nullptr, where, &e);
        // The message names the full path of the trace file, followed by the reason for the
        // refusal.
        EXPECT_EQ(Text(e), "open for read/write: " + trace + c.error);
        Error run;
        // The engine stays usable after the failed open, even for a script that calls functions
        // the trace would have followed.
        EXPECT_TRUE(script.RunString("local function f() return 1 end f()", &run)) << Text(run);
    }
    // The target of the planted link is unchanged, so the open did not write through the link.
    EXPECT_EQ(Slurp(victim), "untouched\n");
}

TEST(ScriptTrace, TraceThatCannotBeWrittenStopsTheScript) {
    TempDir dir;
    const std::string path = dir / "script.lua";
    Spill(path,
          "local function f() end\n"
          "for i = 1, 100000 do f() end\n"
          "done = true\n");
    {
        Traced t(dir);
        // Writes past the size limit fail with EFBIG instead of a signal.
        struct sigaction ignore = {}, old = {};
        // The default action of this signal ends the process, so it is ignored before the limit is
        // lowered.
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &old);
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit small = saved;
        // Only the soft limit drops, so the saved one can be put back without privileges. A
        // timestamp alone takes 20 bytes, so 4096 is used up within about 205 entries, long before
        // the 100000 calls are done.
        small.rlim_cur = 4096;
        setrlimit(RLIMIT_FSIZE, &small);
        Error e;
        bool ok = t.script.RunFile(path.c_str(), &e);
        // Restored before the checks, because the limit covers the whole process, including test
        // output sent to a file.
        setrlimit(RLIMIT_FSIZE, &saved);
        sigaction(SIGXFSZ, &old, nullptr);
        EXPECT_FALSE(ok);
        EXPECT_EQ(Text(e), "write: " + (dir / Debug::kFileName) + ": File too large");
        // The last line of the script did not run, so the write error stopped the loop instead of
        // being held back until the end.
        EXPECT_TRUE(t.script.GetImpl()->GetState().Global<Lua::Ref>("done").IsNil());
    }
}

// The trace opens a source when it first has to show a function from it, which is after Lua has
// loaded the text. A script can therefore remove its own file, or claim a device as its source.
// Reading /dev/zero would never reach an end, so the regular file check has to come before the
// read.
TEST(ScriptTrace, SourceThatCannotBeReadStopsTheScript) {
    struct Case {
        const char *name;
        const char *script;
        // Null stands for the script's own path, which is not known until the directory is made.
        const char *source;  // the file the trace tries to read
        const char *why;
    } cases[] = {
        {"script removed while it runs",
         "os.remove(me)\n"
         "local function f() end\n"
         "f()\n",
         nullptr, "No such file or directory"},
        {"source naming a device",
         "load('local function f() end f()', '@/dev/zero')()\n", "/dev/zero",
         "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "script.lua";
        Spill(path, c.script);
        // Declared after the directory, so the engine closes its trace before the directory is
        // removed.
        Traced t(dir);
        Error e;
        // Hands the path to the script as a global. This chunk calls no function, so it makes the
        // trace open no source.
        ASSERT_TRUE(t.script.RunString(("me = '" + path + "'").c_str(), &e));
        EXPECT_FALSE(t.script.RunFile(path.c_str(), &e));
        EXPECT_EQ(Text(e), std::string("Script error:  v9script::impl53::Debug::TraceCB() could "
                                       "not open source file '") +
                               (c.source ? c.source : path.c_str()) + "': " + c.why + ".");
    }
}
