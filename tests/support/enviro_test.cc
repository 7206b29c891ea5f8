/*
 * Tests how Enviro settles the value of a V9 variable from the enviro file, the environment,
 * configuration files and explicit updates, and how Set writes values back. The fixture points
 * HOME at a temporary directory and unsets the listed V9 variables; a test then lays out its
 * sources with Spit and env.Set. It makes an Enviro, calls LoadConfig where configuration files
 * matter, and compares Get, GetType and Format with what was laid out. Tunables are shared by the
 * whole process, so tests that change them put the old values back.
 */
#include "support/enviro.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "support/error.h"
#include "support/msgs.h"
#include "support/strarray.h"
#include "support/tunable.h"
#include "tests/files/filetest.h"

using namespace filetest;

namespace {

// Saves and restores the environment variables a test changes.
class EnvScope {
public:
    void Set(const char *name, const char *value) {
        Save(name);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvScope() {
        for (auto &s : saved) {
            if (s.had)
                setenv(s.name.c_str(), s.value.c_str(), 1);
            else
                unsetenv(s.name.c_str());
        }
    }

private:
    // Has to run before the variable is changed, since it reads the current value. The text is
    // copied into a std::string because a later setenv or unsetenv may invalidate the pointer from
    // getenv.
    void Save(const char *name) {
        const char *v = getenv(name);
        saved.push_back({name, v ? v : "", v != nullptr});
    }
    struct Saved {
        std::string name, value;
        // Tells a variable that was unset from one that was set to empty text; value is empty for
        // both.
        bool had;
    };
    std::vector<Saved> saved;
};

// A home directory of its own, with no V9 settings leaking in.
class EnviroTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.Set("HOME", home.Path().c_str());
        // A null value makes env.Set unset the variable, which is not the same as setting it to
        // empty text.
        for (const char *v : {"V9ENVIRO", "V9CONFIG", "V9PORT", "V9USER", "V9CLIENT", "V9TICKETS",
                              "V9PASSWD", "V9CHARSET"})
            env.Set(v, nullptr);
    }
    std::string EnviroPath() { return home / ".v9enviro"; }

    // Declared before env and so destroyed after it: the destructor of env runs while this object
    // still exists.
    TempDir home;
    EnvScope env;
};

// Get returns null for an unset variable. A std::string cannot be built from null, and EXPECT_EQ
// on two char pointers would compare addresses, so both sides of a comparison go through here.
std::string Str(const char *s) {
    return s ? s : "(null)";
}

std::string Msgs(const Error &e) {
    StrBuf b;
    e.Fmt(&b);
    return b.Text();
}

// The rows show the order of strength: an update beats the configuration file, that beats the
// environment, and that beats the enviro file. With "env", "file" and "config" all present, Get
// gives "config" and GetType gives ENV_CONFIG; adding an update turns both to the update.
TEST_F(EnviroTest, PrecedenceOfTheSources) {
    struct Row {
        const char *environ;
        const char *enviroFile;
        const char *config;
        const char *update;
        const char *want;
        int type;
    } rows[] = {
        {nullptr, nullptr, nullptr, nullptr, nullptr, ENV_UNSET},
        {nullptr, "file", nullptr, nullptr, "file", ENV_ENVIROFILE},
        {"env", "file", nullptr, nullptr, "env", ENV_ENVIRON},
        {"env", "file", "config", nullptr, "config", ENV_CONFIG},
        {nullptr, "file", "config", nullptr, "config", ENV_CONFIG},
        {"env", "file", "config", "update", "update", ENV_UPDATE},
        {"env", nullptr, nullptr, "update", "update", ENV_UPDATE},
    };
    for (const Row &r : rows) {
        // A fresh directory for each row, so the .v9config of an earlier row cannot be found.
        TempDir work;
        env.Set("V9PORT", r.environ);
        env.Set("V9CONFIG", r.config ? ".v9config" : nullptr);
        // HOME is the same for all rows, so a row without an enviro file still writes an empty
        // one; otherwise the V9PORT of the row before would show through.
        Spit(EnviroPath(), r.enviroFile ? std::string("V9PORT=") + r.enviroFile + "\n" : "");
        if (r.config) Spit(work / ".v9config", std::string("V9PORT=") + r.config + "\n");
        Enviro en;
        en.LoadConfig(StrPtr(work.Path().c_str()));
        if (r.update) en.Update("V9PORT", r.update);
        EXPECT_EQ(Str(en.Get("V9PORT")), Str(r.want)) << Str(r.environ) << Str(r.enviroFile) << Str(r.config);
        EXPECT_EQ(en.GetType("V9PORT"), r.type) << Str(r.want);
    }
}

// LoadConfig starts in the directory it is given and goes on to the parents, reading the file
// V9CONFIG names in each. A value from a nearer file stays, and an outer file adds what is still
// open: V9USER is "inner" from sub, V9PORT is "outerport" from top. $configdir stands for the
// directory of the file that holds the line, and $home for HOME.
TEST_F(EnviroTest, NestedConfigurationFiles) {
    TempDir top;
    std::string sub = top / "sub";
    mkdir(sub.c_str(), 0777);
    env.Set("V9CONFIG", ".v9config");
    Spit(top / ".v9config", "V9USER=outer\nV9PORT=outerport\n");
    Spit(sub + "/.v9config",
         "# a comment=with equals\nV9USER=inner   \nV9CLIENT=$configdir/ws\nnet.maxwait=7\nV9TICKETS=$home/tk\n");
    Enviro en;
    // The net.maxwait line in the inner file changes a process-wide tunable, so its value is taken
    // before LoadConfig and put back after the check.
    int saved = Tunables::Value(TUNE_NET_MAXWAIT);
    en.LoadConfig(StrPtr(sub.c_str()));
    EXPECT_EQ(Str(en.Get("V9USER")), "inner");  // nearest wins, blanks trimmed
    EXPECT_EQ(Str(en.Get("V9PORT")), "outerport");
    EXPECT_EQ(Str(en.Get("V9CLIENT")), sub + "/ws");
    EXPECT_EQ(Str(en.Get("V9TICKETS")), home.Path() + "/tk");
    EXPECT_EQ(Tunables::Value(TUNE_NET_MAXWAIT), 7);
    Tunables::SetValue(TUNE_NET_MAXWAIT, saved);

    // The list runs from the nearest file to the outermost, while GetConfig gives the outermost
    // one.
    ASSERT_EQ(en.GetConfigs()->Count(), 2);
    EXPECT_EQ(std::string(en.GetConfigs()->Get(0)->Text()), sub + "/.v9config");
    EXPECT_EQ(std::string(en.GetConfigs()->Get(1)->Text()), top / ".v9config");
    EXPECT_EQ(std::string(en.GetConfig()->Text()), top / ".v9config");

    StrBuf line;
    en.Format("V9USER", &line);
    EXPECT_EQ(std::string(line.Text()), "V9USER=inner (config '" + sub + "/.v9config')");
    en.Format("V9CONFIG", &line);
    EXPECT_EQ(std::string(line.Text()),
              "V9CONFIG=.v9config (config '" + sub + "/.v9config', '" + top / ".v9config" + "' )");
    // One LoadConfig call counts once, though it read two files.
    EXPECT_EQ(en.GetLoadCount(), 1);

    // A copy answers the same without reading again.
    Enviro copy(en);
    EXPECT_EQ(Str(copy.Get("V9USER")), "inner");
    EXPECT_EQ(copy.GetConfigs()->Count(), 2);

    // Without V9CONFIG nothing is read.
    Enviro none;
    // Unset after none was constructed but before LoadConfig: the state at the time of the load is
    // what counts.
    env.Set("V9CONFIG", nullptr);
    none.LoadConfig(StrPtr(sub.c_str()));
    EXPECT_EQ(Str(none.Get("V9USER")), "(null)");
    EXPECT_STREQ(none.GetConfig()->Text(), "noconfig");
}

// The program's own configuration holds over the files: the enviro file,
// read again by every new Enviro, sets only what the program left open.
TEST_F(EnviroTest, TheEnviroFileLeavesPinnedSettingsAlone) {
    Spit(EnviroPath(), "net.maxwait=0\nnet.maxclosewait=9\n");
    const int savedWait = Tunables::Value(TUNE_NET_MAXWAIT);
    const int savedClose = Tunables::Value(TUNE_NET_MAXCLOSEWAIT);
    // ApplyDebugSetting puts 5 in force and Pin then holds it against the 0 in the enviro file.
    // net.maxclosewait is not pinned, so the 9 from the file takes effect.
    Tunables::ApplyDebugSetting("net.maxwait=5");
    Tunables::Pin("net.maxwait=5");
    for (int i = 0; i < 2; i++) {
        Enviro en;
        en.LoadConfig(StrPtr(home.Path().c_str()));
        EXPECT_EQ(Tunables::Value(TUNE_NET_MAXWAIT), 5);
        EXPECT_EQ(Tunables::Value(TUNE_NET_MAXCLOSEWAIT), 9);
    }
    int value = -1;
    StrBuf origin;
    // The pinned value does not hide what the file asked for: FileSetting still reports 0 and the
    // path it came from, while Value stays at 5.
    ASSERT_TRUE(Tunables::FileSetting(TUNE_NET_MAXWAIT, &value, &origin));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(std::string(origin.Text()), EnviroPath());
    Tunables::Unset("net.maxwait");
    Tunables::Unset("net.maxclosewait");
    Tunables::SetValue(TUNE_NET_MAXWAIT, savedWait);
    Tunables::SetValue(TUNE_NET_MAXCLOSEWAIT, savedClose);
}

TEST_F(EnviroTest, HomeEnviroFileAndFormat) {
    // The trailing slash is dropped by GetHome, so the path of the enviro file has no doubled
    // slash.
    env.Set("HOME", (home.Path() + "/").c_str());
    Enviro en;
    StrBuf h;
    EXPECT_TRUE(en.GetHome(&h));
    EXPECT_EQ(std::string(h.Text()), home.Path());
    EXPECT_EQ(std::string(en.GetEnviroFile()->Text()), EnviroPath());

    Spit(EnviroPath(), "V9PORT=1666\nV9PASSWD=secret\n");
    env.Set("V9USER", "bob");
    // The file and V9USER were changed after en was made; Reload comes before the checks so that
    // they see the new state.
    en.Reload();
    StrBuf line;
    en.Format("V9PORT", &line);
    EXPECT_STREQ(line.Text(), "V9PORT=1666 (enviro)");
    // A third argument of 1 leaves out the source. Values from the environment, such as V9USER
    // below, carry no source in either case.
    en.Format("V9PORT", &line, 1);
    EXPECT_STREQ(line.Text(), "V9PORT=1666");
    en.Format("V9USER", &line);
    EXPECT_STREQ(line.Text(), "V9USER=bob");
    en.Format("V9PASSWD", &line);
    EXPECT_STREQ(line.Text(), "V9PASSWD=****** (enviro)");
    EXPECT_STREQ(en.Get("V9PASSWD"), "secret");  // masked in listings only
    // An unset variable gives an empty line, and the text of the previous call does not remain in
    // the buffer.
    en.Format("V9CLIENT", &line);
    EXPECT_STREQ(line.Text(), "");

    // A named enviro file replaces the default one.
    Spit(home / "other", "V9PORT=2000\n");
    en.SetEnviroFile((home / "other").c_str());
    EXPECT_STREQ(en.Get("V9PORT"), "2000");

    // A name of the form V9_..._CHARSET is known with a part in the middle, but not without one.
    EXPECT_TRUE(Enviro::IsKnown("V9PORT"));
    EXPECT_TRUE(Enviro::IsKnown("V9_CLIENT_CHARSET"));
    EXPECT_FALSE(Enviro::IsKnown("V9_CHARSET"));
    EXPECT_FALSE(Enviro::IsKnown("PORT"));
    // Valid indexes run from 0 to KnownCount - 1.
    EXPECT_FALSE(Enviro::IsKnownIndex(Enviro::KnownCount));
    en.GetKnownName(0, &line);
    EXPECT_STREQ(line.Text(), "V9ALIASES");
}

TEST_F(EnviroTest, GetIgnoringConfigForgetsTheConfigValue) {
    TempDir work;
    env.Set("V9CONFIG", ".v9config");
    env.Set("V9PORT", "envport");
    Spit(work / ".v9config", "V9PORT=cfg\nV9USER=cfguser\n");
    Enviro en;
    en.LoadConfig(StrPtr(work.Path().c_str()));
    EXPECT_STREQ(en.Get("V9PORT"), "cfg");
    // This call changes state: it discards the configuration value and falls back to the weaker
    // sources. V9PORT still has the environment, but V9USER came from the configuration alone, so
    // it becomes null and its type ENV_UNSET.
    EXPECT_STREQ(en.GetIgnoringConfig("V9PORT"), "envport");
    EXPECT_EQ(en.GetIgnoringConfig("V9USER"), nullptr);
    EXPECT_EQ(en.GetType("V9USER"), ENV_UNSET);
}


// The steps build on each other, so their order matters. Set replaces the first uncommented line
// of the name and leaves a later duplicate, appends a name that is not there, and removes the line
// for an empty value. Removing V9USER a second time reports NoUnixReg and leaves the file as it
// was. V9PASSWD, in either case of letters, is not written, yet no error is raised.
TEST_F(EnviroTest, SetReplacesRemovesAndAppends) {
    Spit(EnviroPath(), "# V9PORT=commented\nV9PORT=1\nV9USER=u\nV9PORT=second\n");
    Enviro en;
    struct Step {
        const char *var;
        const char *value;
        const char *file;  // after the step
        bool fails;
    } steps[] = {
        {"V9PORT", "2", "# V9PORT=commented\nV9PORT=2\nV9USER=u\nV9PORT=second\n", false},
        {"V9CLIENT", "ws", "# V9PORT=commented\nV9PORT=2\nV9USER=u\nV9PORT=second\nV9CLIENT=ws\n", false},
        {"V9USER", "", "# V9PORT=commented\nV9PORT=2\nV9PORT=second\nV9CLIENT=ws\n", false},
        {"V9USER", "", "# V9PORT=commented\nV9PORT=2\nV9PORT=second\nV9CLIENT=ws\n", true},
        {"V9PASSWD", "pw", "# V9PORT=commented\nV9PORT=2\nV9PORT=second\nV9CLIENT=ws\n", false},
        {"v9passwd", "pw", "# V9PORT=commented\nV9PORT=2\nV9PORT=second\nV9CLIENT=ws\n", false},
    };
    for (const Step &s : steps) {
        Error e;
        en.Set(s.var, s.value, &e);
        EXPECT_EQ(Slurp(EnviroPath()), s.file) << s.var << "=" << s.value;
        EXPECT_EQ(e.CheckIds(MsgSupp::NoUnixReg) != 0, s.fails) << s.var << "=" << s.value << Msgs(e);
        if (!s.fails) {
            EXPECT_FALSE(e.Test()) << Msgs(e);
        }
    }
    EXPECT_STREQ(en.Get("V9CLIENT"), "ws");
    // The file still holds V9PORT=second further down, but the replaced first entry is the one
    // that answers.
    EXPECT_STREQ(en.Get("V9PORT"), "2");

    // A variable the environment also sets is written, with a warning.
    env.Set("V9HOST", "h");
    Error e;
    en.Set("V9HOST", "fromfile", &e);
    EXPECT_NE(e.CheckIds(MsgSupp::HidesVar), 0);
    EXPECT_NE(Slurp(EnviroPath()).find("V9HOST=fromfile\n"), std::string::npos);

    // A new file is created for the first value.
    unlink(EnviroPath().c_str());
    Error e2;
    en.Set("V9PORT", "9", &e2);
    EXPECT_FALSE(e2.Test());
    EXPECT_EQ(Slurp(EnviroPath()), "V9PORT=9\n");
}

TEST_F(EnviroTest, SetRefusesLineEndsAndLeavesTheFileAlone) {
    const std::string old = "V9PORT=1\nV9USER=u\n";
    struct Case {
        const char *var;
        const char *value;
    } cases[] = {
        {"V9USER", "a\nV9TRUST=/evil"},
        {"V9USER", "a\rV9TRUST=/evil"},
        {"V9USER", "\n"},
        {"V9TRUST=/evil\nV9USER", "a"},
        {"V9USER\r", "a"},
        {"V9TRUST=/evil", "x"},  // would set V9TRUST, not the name given
    };
    // Both starting states matter: a refused entry must neither alter an existing file nor create
    // a missing one.
    for (bool exists : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.var) + " = " + c.value);
            if (exists)
                Spit(EnviroPath(), old);
            else
                unlink(EnviroPath().c_str());
            Enviro en;
            Error e;
            en.Set(c.var, c.value, &e);
            EXPECT_NE(e.CheckIds(MsgSupp::EnviroEntryUnstorable), 0) << Msgs(e);
            EXPECT_TRUE(e.Test());
            if (exists)
                EXPECT_EQ(Slurp(EnviroPath()), old);
            else
                EXPECT_NE(access(EnviroPath().c_str(), F_OK), 0);
            // Lists the whole directory, so a temporary file left behind would show up as well.
            EXPECT_EQ(Command("ls -A '" + home.Path() + "'"), exists ? ".v9enviro" : "");
            EXPECT_EQ(en.Get("V9TRUST"), nullptr);
        }
    }
}

TEST_F(EnviroTest, OldFileSurvivesAFailedWrite) {
    std::string old;
    // Lines of 19 to 21 bytes make 4090 bytes in all, far above the limit of 100 set below.
    for (int i = 0; i < 200; i++) old += "V9_X" + std::to_string(i) + "_CHARSET=utf8\n";
    Spit(EnviroPath(), old);
    int status = InChild([&] {
        // Writes beyond 100 bytes fail: the copy cannot be completed.
        signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the
        // process. The hard limit is lowered too, which an unprivileged process cannot undo, so
        // this is done inside InChild and the checks on the file follow outside it.
        struct rlimit rl = {100, 100};
        setrlimit(RLIMIT_FSIZE, &rl);
        Enviro en;
        Error e;
        en.Set("V9PORT", "1", &e);
        return e.CheckIds(MsgSupp::NoUnixReg) ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Slurp(EnviroPath()), old);
    // Nothing is left beside it.
    EXPECT_EQ(Command("ls -A '" + home.Path() + "'"), ".v9enviro");
}

// Without HOME there is no default path: GetEnviroFile returns null, and Set has to report
// NoUnixReg.
TEST_F(EnviroTest, NoEnviroFileWithoutHome) {
    env.Set("HOME", nullptr);
    Enviro en;
    EXPECT_EQ(en.GetEnviroFile(), nullptr);
    Error e;
    en.Set("V9PORT", "1", &e);
    EXPECT_NE(e.CheckIds(MsgSupp::NoUnixReg), 0);
}

}  // namespace
