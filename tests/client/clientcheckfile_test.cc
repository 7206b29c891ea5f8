// The type names of detected files by the server's file-type level, and
// "client-CheckFile" and "client-ConvertFile" run in-process: the answers
// the server gets, the refusals it gets none for, and that a failed
// conversion leaves the file as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <memory>
#include <string>

#include "files/filesys.h"
#include "support/digest.h"
#include "support/strarray.h"
#include "tests/client/workspacetest.h"

namespace {

using namespace clienttest;

// The Git blob id of data, as "git hash-object" gives it.
std::string GitBlob(const std::string &data)
{
    // Git hashes a header, the content's length and a NUL byte ahead of the content. The 16 bytes
    // of "as in the depot\n" are hashed as "blob 16", a NUL and then the text. The NUL is built
    // with std::string(1, '\0') because appending the literal "\0" would add nothing.
    std::string all = "blob " + std::to_string(data.size()) + std::string(1, '\0') + data;
    SHA1Digester d;
    // The length is passed explicitly because the header holds a NUL, where a C-string length
    // would stop.
    d.Update(StrPtr(all.data(), static_cast<int>(all.size())));
    StrBuf out;
    d.Final(&out);
    return out.Text();
}

// The sorted names of the entries in dir, used to show that no extra file was left behind. A null
// result from ScanDir gives an empty list, and the Error is not looked at.
std::vector<std::string> Names(const std::string &dir)
{
    std::unique_ptr<FileSys> d(FileSys::Create(FTYPE_BINARY));
    d->Set(StrPtr(dir.c_str()));
    Error e;
    std::unique_ptr<StrArray> names(d->ScanDir(&e));
    std::vector<std::string> out;
    for (int i = 0; names && i < names->Count(); i++)
        out.push_back(names->Get(i)->Text());
    // Sorted so that a comparison does not depend on the order in which the directory is read.
    std::sort(out.begin(), out.end());
    return out;
}

// Runs one "client-CheckFile" at a time through the harness client and picks up its answer and its
// messages. The conversion and alt-sync fixtures below build on it.
class CheckFile : public WorkspaceTest {
protected:
    // One check; the answer, or null when none was sent.
    const Sent *Check(const Vars &extra)
    {
        // Cleared first so that whatever is found afterwards belongs to this call. The pointer
        // returned refers into c.sent, so an answer has to be read before the next Check. The
        // client's error count is not reset, which is why tests compare it with a value taken
        // beforehand.
        c.sent.clear();
        ui.messages.clear();
        ui.errors.clear();
        // "confirm" names the function the answer comes back under. It is only a default: extra is
        // written over it, so a test can pass an empty one.
        Vars v = {{"confirm", "dm-CheckFile"}};
        for (const auto &kv : extra)
            v[kv.first] = kv.second;
        c.Call("client-CheckFile", v);
        return c.sent.empty() ? nullptr : &c.sent.back();
    }
    // Each message is followed by a newline, so expected texts end in "\n" and no messages at all
    // gives an empty string.
    std::string Messages()
    {
        std::string out;
        for (const std::string &m : ui.messages)
            out += m + "\n";
        return out;
    }
};

}  // namespace

TEST(FileTypeNames, ByServerLevel)
{
    // This object supplies the path that starts the messages, hence the "f - " in the expected
    // texts. The type itself comes from the table, and the test creates no file.
    std::unique_ptr<FileSys> f(FileSys::Create(FTYPE_BINARY));
    f->Set(StrPtr("f"));
    // The table keeps pointers to these buffers, so they must live as long as the loop below.
    StrBuf ubinary("ubinary"), text("text"), bin("binary"), ctext("ctext"), mod("binary+F");
    // The three pointers are null where a row gives no such type. A level too low for a type
    // brings a fallback and a message: 0x0202 is "binary" at level 3 and "apple" at level 4. A
    // forced type wins over the detected one, as with 0x0001 and "binary", but does not lift the
    // refusal of 0x0008. type3 changes only the wording: the message says ctext while the name
    // returned stays "text".
    struct Case {
        int type;
        int level;
        int compress;
        const StrPtr *type2;
        const StrPtr *force;
        const StrPtr *type3;
        const char *name;  // null: can't be added
        const char *msg;
    } cases[] = {
        {0x0001, 0, 0, nullptr, nullptr, nullptr, "text", ""},
        {0x0001, 0, 1, nullptr, nullptr, nullptr, "ctext", ""},
        {0x0001, 0, 1, nullptr, &bin, nullptr, "binary", ""},
        {0x0101, 0, 0, nullptr, nullptr, nullptr, "xtext", ""},
        {0x0101, 0, 1, nullptr, nullptr, nullptr, "text+Cx", ""},
        {0x0002, 0, 1, nullptr, nullptr, nullptr, "binary", ""},
        {0x0002, 0, 0, nullptr, &ubinary, nullptr, "ubinary", ""},
        {0x0102, 0, 0, nullptr, nullptr, nullptr, "xbinary", ""},
        {0x0202, 3, 0, nullptr, nullptr, nullptr, "binary", "f - using binary instead of apple"},
        {0x0202, 4, 0, nullptr, nullptr, nullptr, "apple", ""},
        {0x0302, 4, 0, nullptr, nullptr, nullptr, "apple+x", ""},
        {0x0402, 2, 0, nullptr, nullptr, nullptr, "binary", "f - using binary instead of ubinary"},
        {0x0402, 3, 0, nullptr, nullptr, nullptr, "ubinary", ""},
        {0x0006, 0, 0, nullptr, nullptr, nullptr, nullptr, "f - symlink file can't be added."},
        {0x0006, 1, 0, nullptr, &text, nullptr, "text", ""},
        {0x0007, 1, 0, nullptr, nullptr, nullptr, nullptr, "f - resource file can't be added."},
        {0x0007, 2, 0, nullptr, nullptr, nullptr, "resource", ""},
        {0x0008, 99, 0, nullptr, &text, nullptr, nullptr, "f - special file can't be added."},
        {0x0005, 99, 0, nullptr, nullptr, nullptr, nullptr, "f - directory file can't be added."},
        {0x0009, 0, 0, nullptr, nullptr, nullptr, "text", "f - missing, assuming text."},
        {0x000B, 7, 0, nullptr, nullptr, nullptr, "text", "f - empty, assuming text."},
        {0x000B, 7, 0, nullptr, nullptr, &ctext, "text", "f - empty, assuming ctext."},
        {0x000B, 7, 0, &mod, nullptr, &ctext, "text", "f - empty, assuming text (binary+F)."},
        {0x000A, 7, 0, nullptr, &bin, nullptr, "binary", "f - unreadable, assuming binary."},
        {0x000C, 4, 0, nullptr, nullptr, nullptr, "text", "f - using text instead of unicode"},
        {0x000C, 5, 1, nullptr, nullptr, nullptr, "unicode+C", ""},
        {0x010C, 5, 0, nullptr, nullptr, nullptr, "xunicode", ""},
        {0x000E, 5, 0, nullptr, nullptr, nullptr, "binary", "f - using binary instead of utf16"},
        // The fallback is not overridden.
        {0x000E, 5, 0, nullptr, &text, nullptr, "binary", "f - using binary instead of utf16"},
        {0x000E, 6, 0, nullptr, nullptr, nullptr, "utf16", ""},
        {0x010E, 6, 1, nullptr, nullptr, nullptr, "xutf16+C", ""},
        {0x000E, 6, 1, nullptr, &bin, nullptr, "binary", ""},
        {0x010F, 6, 0, nullptr, nullptr, nullptr, "text", "f - using text instead of xutf8"},
        {0x000F, 7, 0, nullptr, nullptr, nullptr, "utf8", ""},
        {0x010F, 7, 1, nullptr, nullptr, nullptr, "xutf8+C", ""},
        // Not in the table: named as text.
        {0x1001, 0, 0, nullptr, nullptr, nullptr, "text", ""},
        {0x0011, 0, 1, nullptr, nullptr, nullptr, "ctext", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.type) + " at level " + std::to_string(k.level));
        // A new Error for each row, so that a message from an earlier row cannot affect the text
        // or the severity checked here.
        Error msg;
        const char *name =
            Client::FileTypeName(f.get(), k.type, k.level, k.compress, k.type2, k.force, k.type3, &msg);
        // EXPECT_STREQ takes two null pointers as equal and a null against a string as different,
        // so the rows that expect a refusal need no branch of their own.
        EXPECT_STREQ(k.name, name);
        EXPECT_EQ(k.msg, Fmt(msg));
        // Even a refusal is only E_INFO here. It is the null name, not the severity, that tells a
        // refusal from a fallback.
        EXPECT_EQ(*k.msg ? E_INFO : E_EMPTY, msg.GetSeverity());
    }
}

// No "type" is sent in these cases, so the answer carries the type the client works out from the
// file itself.
TEST_F(CheckFile, DetectedTypes)
{
    WriteFile(ws + "/text", "plain text\nlines\n");
    WriteFile(ws + "/exec", "#!/bin/sh\necho hi\n");
    chmod((ws + "/exec").c_str(), 0755);
    // The explicit length keeps the bytes after the NUL, where a plain C string would end.
    WriteFile(ws + "/bin", std::string("\x01\x02\0\x03 binary", 10));
    // A byte order mark of 2 bytes and the 12 characters of "hello world\n" at 2 bytes each make
    // the 26 given as the length.
    WriteFile(ws + "/utf16", std::string("\xFF\xFEh\0e\0l\0l\0o\0 \0w\0o\0r\0l\0d\0\n\0", 26));
    WriteFile(ws + "/empty", "");
    symlink("text", (ws + "/link").c_str());
    // An incoming "fileSize" acts as a threshold for compression. The file "text" has 17 bytes, so
    // 4 turns it into "ctext" while 400 leaves it "text". The message column omits the workspace
    // path, which the loop puts in front.
    struct Case {
        const char *file;
        int xfiles;
        Vars vars;
        const char *type;  // null: no answer
        const char *message;
    } cases[] = {
        {"text", 7, {}, "text", ""},
        {"text", 7, {{"fileSize", "4"}}, "ctext", ""},
        {"text", 7, {{"fileSize", "400"}}, "text", ""},
        {"exec", 7, {{"fileSize", "4"}}, "text+Cx", ""},
        {"exec", 7, {}, "xtext", ""},
        {"bin", 7, {}, "binary", ""},
        {"text", 7, {{"forceType", "binary+l"}}, "binary+l", ""},
        {"utf16", 5, {}, "binary", "utf16 - using binary instead of utf16\n"},
        {"utf16", 6, {}, "utf16", ""},
        {"missing", 7, {}, "text", "missing - missing, assuming text.\n"},
        {"empty", 7, {}, "text", "empty - empty, assuming text.\n"},
        {"empty", 7, {{"type3", "ctext"}}, "text", "empty - empty, assuming ctext.\n"},
        {"link", 1, {}, "symlink", ""},
        {"link", 0, {}, nullptr, "link - symlink file can't be added.\n"},
    };
    for (const Case &k : cases) {
        std::string path = ws + "/" + k.file;
        SCOPED_TRACE(std::string(k.file) + " at " + std::to_string(k.xfiles));
        // The level decides whether a detected type may be named: the same utf16 file is "binary"
        // with a message at 5 and "utf16" at 6.
        c.SetXfiles(k.xfiles);
        // The count runs on through all rows, so each row measures only its own increase.
        int errors = c.GetErrors();
        Vars v = {{"path", path}};
        for (const auto &kv : k.vars)
            v[kv.first] = kv.second;
        const Sent *s = Check(v);
        // Each message begins with the file's name.
        std::string msg = *k.message ? ws + "/" + k.message : "";
        EXPECT_EQ(msg, Messages());
        // A refused file gets no answer at all. The server can tell only from the error count,
        // which goes up by exactly one.
        if (!k.type) {
            EXPECT_EQ(nullptr, s);
            EXPECT_EQ(errors + 1, c.GetErrors());
            continue;
        }
        // Fatal, because the lines below dereference the answer.
        ASSERT_NE(nullptr, s);
        EXPECT_EQ("dm-CheckFile", s->func);
        EXPECT_EQ(k.type, (*s)["type"]);
        EXPECT_EQ("exists", (*s)["status"]);
        // The threshold a row may send under the same name does not cause a size to be returned;
        // that takes "sendFileSize".
        EXPECT_FALSE(s->Has("fileSize")) << "not asked for";
        EXPECT_EQ(errors, c.GetErrors());
    }
}

TEST_F(CheckFile, FileSizeWhenAskedFor)
{
    // Text is counted as its type reads it; binary as it lies on disk.
    WriteFile(ws + "/crlf", "a\r\nb\r\n");
    // The first byte is a NUL, so without the length the file would be written empty.
    WriteFile(ws + "/bin", std::string("\0\1\2\3\4\5", 6));
    // "sendFileSize" is sent with an empty value, so its presence is what counts.
    const Sent *s = Check({{"path", ws + "/bin"}, {"sendFileSize", ""}});
    ASSERT_NE(nullptr, s);
    EXPECT_EQ("6", (*s)["fileSize"]);
    // The file holds 6 bytes, and would count as 4 if each "\r\n" were read as "\n". The threshold
    // of 99 lies above the size, so the type stays "text" and does not become "ctext".
    s = Check({{"path", ws + "/crlf"}, {"sendFileSize", ""}, {"fileSize", "99"}});
    ASSERT_NE(nullptr, s);
    EXPECT_EQ("6", (*s)["fileSize"]) << "no line-end conversion for local text";
    EXPECT_EQ("text", (*s)["type"]);
    // With the server's type the size on disk.
    s = Check({{"path", ws + "/crlf"}, {"type", "0"}, {"sendFileSize", ""}});
    ASSERT_NE(nullptr, s);
    EXPECT_EQ("6", (*s)["fileSize"]);
    s = Check({{"path", ws + "/crlf"}, {"type", "0"}, {"fileSize", "6"}});
    ASSERT_NE(nullptr, s);
    // With the server's type too, "fileSize" alone is a threshold and brings no size back.
    EXPECT_FALSE(s->Has("fileSize"));
}

TEST_F(CheckFile, DigestComparison)
{
    const std::string data = "as in the depot\n";
    WriteFile(ws + "/f", data);
    // The variables of a row are laid over a default path and type. Because the MD5 and the Git
    // blob id of the same data differ, the crc32 rows show which digest an unknown kind is
    // compared with: the blob id gives "same" and the MD5 gives "exists".
    struct Case {
        const char *name;
        Vars vars;
        const char *status;  // null: no answer
    } cases[] = {
        {"md5 equal", {{"digestType", "md5"}, {"digest", Md5(data)}}, "same"},
        {"md5 differs", {{"digestType", "md5"}, {"digest", Md5("x")}}, "exists"},
        {"sha256", {{"digestType", "sha256"}, {"digest", "00"}}, "exists"},
        {"GitBinary", {{"digestType", "GitBinary"}, {"digest", GitBlob(data)}}, "same"},
        {"GitText", {{"digestType", "GitText"}, {"digest", GitBlob(data)}}, "same"},
        // An unknown kind is a binary Git blob digest.
        {"unknown kind", {{"digestType", "crc32"}, {"digest", GitBlob(data)}}, "same"},
        {"empty kind", {{"digestType", ""}, {"digest", GitBlob(data)}}, "same"},
        {"unknown kind, other digest", {{"digestType", "crc32"}, {"digest", Md5(data)}}, "exists"},
        {"missing file",
         {{"path", "missing"}, {"digestType", "md5"}, {"digest", Md5(data)}},
         "missing"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Vars v = {{"path", ws + "/f"}, {"type", "1"}};
        for (const auto &kv : k.vars)
            v[kv.first] = kv.second;
        // The word "missing" in the table is a placeholder, replaced here by a full path in the
        // workspace at which no file was created.
        if (v["path"] == "missing")
            v["path"] = ws + "/missing";
        const Sent *s = Check(v);
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(k.status, (*s)["status"]);
        EXPECT_EQ("1", (*s)["type"]) << "the server's own";
    }
    // This form needs the server's type.
    const Sent *s = Check({{"path", ws + "/f"}, {"digestType", "md5"}, {"digest", Md5(data)}});
    // Nothing is sent back, and the complaint is found in c.Left() rather than among the ui's
    // errors.
    EXPECT_EQ(nullptr, s);
    EXPECT_NE(std::string::npos, c.Left().find("Required parameter 'type' not set!"));
}

TEST_F(CheckFile, WithTheServersType)
{
    const std::string data = "line\n";
    WriteFile(ws + "/f", data);
    symlink("f", (ws + "/link").c_str());
    // The file has 5 bytes. A "fileSize" of 5 lets the digest be compared and gives "same"; with 6
    // the answer is "exists" although the digest would match. For a link, the digest covers the
    // target's name and a newline, so a link to "f" matches Md5("f\n").
    struct Case {
        const char *name;
        const char *file;
        Vars vars;
        const char *status;
    } cases[] = {
        {"digest equal", "f", {{"type", "0"}, {"digest", Md5(data)}}, "same"},
        {"digest differs", "f", {{"type", "0"}, {"digest", Md5("x")}}, "exists"},
        {"no digest", "f", {{"type", "0"}}, "exists"},
        {"missing", "gone", {{"type", "0"}, {"digest", Md5(data)}}, "missing"},
        {"size threshold met", "f", {{"type", "0"}, {"digest", Md5(data)}, {"fileSize", "5"}},
         "same"},
        {"size threshold not met", "f",
         {{"type", "0"}, {"digest", Md5(data)}, {"fileSize", "6"}}, "exists"},
        // A link where the server has a file (or the other way round)
        // is never the same.
        {"link on disk, file type", "link", {{"type", "0"}, {"digest", Md5(data)}}, "exists"},
        {"file on disk, link type", "f", {{"type", "4"}, {"digest", Md5(data)}}, "exists"},
        {"link on both", "link", {{"type", "4"}, {"digest", Md5("f\n")}}, "same"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Vars v = {{"path", ws + "/" + k.file}};
        for (const auto &kv : k.vars)
            v[kv.first] = kv.second;
        const Sent *s = Check(v);
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(k.status, (*s)["status"]);
        // The type comes back just as the server sent it. at() also makes "type" compulsory in
        // every row, since it throws when the key is absent.
        EXPECT_EQ(k.vars.at("type"), (*s)["type"]);
    }
}

TEST_F(CheckFile, Refusals)
{
    // A directory standing where a moved file goes back.
    ASSERT_EQ(0, mkdir((ws + "/was").c_str(), 0755));
    WriteFile(ws + "/was/moved", "m");
    int errors = c.GetErrors();
    EXPECT_EQ(nullptr, Check({{"path", ws + "/was"},
                              {"revertmovecheck", ws + "/was/moved"},
                              {"revertmovedirnotempty", ws + "/was"}}));
    // Fatal, since both messages are indexed below.
    ASSERT_EQ(2u, ui.messages.size()) << Messages();
    EXPECT_EQ("Directory " + ws + "/was is not empty.", ui.messages[0]);
    EXPECT_EQ("Can't revert moved file " + ws + "/was/moved\nsince the original file " + ws +
                  "/was\nis now a directory which contains more than just the moved file.\n"
                  "Remove all files from " + ws + "/was and try again.",
              ui.messages[1]);
    // The two messages are counted as two errors, although the check was refused once.
    EXPECT_EQ(errors + 2, c.GetErrors());
    // No directory there lets the check go on.
    const Sent *s = Check({{"path", ws + "/gone"}, {"type", "0"}, {"revertmovecheck", "x"}});
    ASSERT_NE(nullptr, s);
    EXPECT_EQ("missing", (*s)["status"]);

    // Links on the way up, to the stop directory included.
    ASSERT_EQ(0, mkdir((ws + "/real").c_str(), 0755));
    WriteFile(ws + "/real/f", "x");
    // This gives two ways to the same files, through "real" and through the link "alias".
    // "dirlink" below is a link that is itself the path being checked.
    symlink("real", (ws + "/alias").c_str());
    ASSERT_EQ(0, mkdir((ws + "/real/sub").c_str(), 0755));
    WriteFile(ws + "/real/sub/g", "y");
    symlink("sub", (ws + "/real/dirlink").c_str());
    // The walk goes up from the path to the directory in "checkLinks". For alias/f with alias as
    // the stop, the link is still found, because the stop itself is tested. For alias/sub/g with
    // alias/sub as the stop, the walk ends before it reaches alias and the file is accepted. With
    // "checkLinksN" at 3, the link to a directory that was refused in the row before is let
    // through.
    struct Case {
        const char *name;
        std::string path;
        Vars vars;
        std::string at;  // empty: not refused
    } cases[] = {
        {"under a linked directory", ws + "/alias/f", {{"checkLinks", ws}}, ws + "/alias"},
        {"the link is the stop directory", ws + "/alias/f", {{"checkLinks", ws + "/alias"}},
         ws + "/alias"},
        {"a link above the stop directory", ws + "/alias/sub/g",
         {{"checkLinks", ws + "/alias/sub"}}, ""},
        {"no link on the way", ws + "/real/f", {{"checkLinks", ws}}, ""},
        {"a link to a directory", ws + "/real/dirlink", {{"checkLinks", ws}},
         ws + "/real/dirlink"},
        {"a link to a directory, deep in the walk", ws + "/real/dirlink",
         {{"checkLinks", ws}, {"checkLinksN", "3"}}, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Read again for each row, because earlier refusals have already raised the count.
        errors = c.GetErrors();
        Vars v = {{"path", k.path}};
        for (const auto &kv : k.vars)
            v[kv.first] = kv.second;
        s = Check(v);
        if (k.at.empty()) {
            EXPECT_NE(nullptr, s);
            continue;
        }
        EXPECT_EQ(nullptr, s);
        // The message names both the file asked about and the link that stopped it, which may be a
        // directory further up.
        EXPECT_EQ(k.path + " - symlink at '" + k.at + "', file can't be added.\n", Messages());
        EXPECT_EQ(errors + 1, c.GetErrors());
    }
}

TEST_F(CheckFile, IgnoreRules)
{
    // The client has to know the name of the ignore file before the first check, or the rule
    // written below would not be applied.
    c.SetIgnoreFile(".v9ignore");
    WriteFile(ws + "/.v9ignore", "*.o\n");
    WriteFile(ws + "/x.o", "obj");
    WriteFile(ws + "/x.c", "src");
    int errors = c.GetErrors();
    EXPECT_EQ(nullptr, Check({{"path", ws + "/x.o"}, {"ignore", ""}}));
    EXPECT_EQ(ws + "/x.o - ignored file can't be added.\n", Messages());
    EXPECT_EQ(errors + 1, c.GetErrors());

    // With an empty "ignore", a file that passes the rules goes on to the ordinary check, so its
    // detected type is in the answer.
    const Sent *s = Check({{"path", ws + "/x.c"}, {"ignore", ""}});
    ASSERT_NE(nullptr, s);
    EXPECT_EQ("text", (*s)["type"]);

    // Only the ignore check was asked for.
    s = Check({{"path", ws + "/x.c"}, {"ignore", "client-Ack"}});
    ASSERT_NE(nullptr, s);
    EXPECT_EQ("dm-CheckFile", s->func);
    EXPECT_FALSE(s->Has("status"));
    // The empty "confirm" replaces the default from Check, leaving no function to answer to, so
    // nothing is sent.
    EXPECT_EQ(nullptr, Check({{"path", ws + "/x.c"}, {"ignore", "client-Ack"}, {"confirm", ""}}));
}

TEST_F(CheckFile, PathsAreConfined)
{
    // Only the subdirectory "inside" is permitted. The workspace root is not, so a file directly
    // in it counts as outside.
    StrArray dirs;
    dirs.Put()->Set((ws + "/inside").c_str());
    c.SetClientPathList(dirs);
    ASSERT_EQ(0, mkdir((ws + "/inside").c_str(), 0755));
    WriteFile(ws + "/outside", "secret\n");
    // Each row adds one variable that leads the check down a different route. A null value means
    // that the variable is left out, which gives the plain form.
    const char *forms[][2] = {{"type", nullptr}, {"type", "0"}, {"digestType", "md5"},
                              {"checkLinks", "/"}};
    for (auto &form : forms) {
        SCOPED_TRACE(form[0] + std::string(form[1] ? form[1] : ""));
        // The digest is the right one for the file, so a check that got as far as comparing would
        // reveal it by answering "same".
        Vars v = {{"path", ws + "/outside"}, {"digest", Md5("secret\n")}};
        if (form[1])
            v[form[0]] = form[1];
        // The digest form needs the server's type. Without it the call would end over the missing
        // variable before the path was tested.
        if (std::string(form[0]) == "digestType")
            v["type"] = "0";
        EXPECT_EQ(nullptr, Check(v)) << "the file's state is not told";
        ASSERT_EQ(1u, ui.errors.size());
        EXPECT_NE(std::string::npos, ui.errors[0].find("is not inside permitted filesystem path"));
    }

    // Whether a directory outside holds anything is not told either.
    ASSERT_EQ(0, mkdir((ws + "/outdir").c_str(), 0755));
    WriteFile(ws + "/outdir/f", "x");
    // The path lies outside while the moved file's path lies inside, so it is the directory being
    // looked at that must be permitted.
    EXPECT_EQ(nullptr, Check({{"path", ws + "/outdir"}, {"revertmovecheck", ws + "/inside/f"}}));
    // A message about the directory not being empty would give away its contents.
    EXPECT_EQ("", Messages());
    ASSERT_EQ(1u, ui.errors.size());
    EXPECT_NE(std::string::npos, ui.errors[0].find("is not inside permitted filesystem path"));
}

TEST_F(CheckFile, MissingVariables)
{
    c.sent.clear();
    // Called directly because Check always supplies "confirm".
    c.Call("client-CheckFile", {{"path", ws + "/f"}});
    EXPECT_NE(std::string::npos, c.Left().find("Required parameter 'confirm' not set!"));
    EXPECT_TRUE(c.sent.empty());
    c.Call("client-CheckFile", {{"confirm", "ok"}});
    EXPECT_NE(std::string::npos, c.Left().find("Required parameter 'path' not set!"));
    EXPECT_TRUE(c.sent.empty());
}

// A pipe in the workspace is never opened for a comparison: nobody
// writes to it, so reading would wait forever.
TEST_F(CheckFile, APipeIsNeverRead)
{
    std::string p = ws + "/p";
    ASSERT_EQ(0, mkfifo(p.c_str(), 0644));
    // Should a check open it after all, a writer lets it go on, and the
    // test fails instead of hanging.
    std::atomic<bool> done(false), released(false);
    // Looks at the pipe every 50 ms but does nothing for the first 600 rounds, about 30 seconds,
    // so a normal run ends long before it acts. After that it keeps trying, so that each of the
    // calls below could be released in turn.
    std::thread watchdog([&] {
        for (int i = 0; !done; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (i < 600)
                continue;
            // Only a waiting reader lets a non-blocking writer open.
            int fd = open(p.c_str(), O_WRONLY | O_NONBLOCK);
            // Without a reader, a non-blocking open for writing fails on a pipe. Success therefore
            // proves that a check was waiting, and closing the descriptor lets that reader see the
            // end of the data.
            if (fd >= 0) {
                released = true;
                close(fd);
            }
        }
    });
    std::vector<std::string> statuses;
    // One round uses the plain digest and the other names its kind, because the two forms are
    // checked by separate requests.
    for (Vars v : {Vars{{"type", "0"}}, Vars{{"type", "0"}, {"digestType", "md5"}}}) {
        v["path"] = p;
        // The digest of empty data is what a released reader would compute, so a check that did
        // read the pipe would say "same" instead of "exists".
        v["digest"] = Md5("");
        const Sent *s = Check(v);
        // Copied into a string at once, because the next Check clears the answers. The placeholder
        // avoids dereferencing a null answer.
        statuses.push_back(s ? (*s)["status"] : "no answer");
    }
    c.sent.clear();
    c.Call("client-DeleteFile",
           {{"path", p}, {"digestType", "md5"}, {"digest", Md5("")}, {"confirm", "ok"}, {"decline", "no"}});
    // The delete answers under the name given as "confirm" or "decline", so the function name
    // alone tells whether it went ahead.
    std::string deleteAnswer = c.sent.empty() ? "" : c.sent.back().func;
    done = true;
    // done must be set before this or the thread would never end. Nothing between its start and
    // this join may return early, as a fatal assertion would: destroying a joinable thread ends
    // the whole program, and the thread uses local variables by reference.
    watchdog.join();
    EXPECT_FALSE(released) << "a check waited on the pipe";
    EXPECT_EQ((std::vector<std::string>{"exists", "exists"}), statuses);
    EXPECT_EQ("no", deleteAnswer);
    EXPECT_TRUE(Exists(p));
}

// Runs conversions. Since they send no answer, a test judges the outcome by the file's content and
// mode and by ui.errors.
class ConvertFile : public CheckFile {
protected:
    // A null charset is left out of the call rather than sent empty. extra is applied last and can
    // replace the defaults, as "perms" does in one test. Errors are cleared first, so those found
    // afterwards come from this conversion.
    void Convert(const std::string &path, const char *cs1, const char *cs2, Vars extra = {})
    {
        c.sent.clear();
        ui.errors.clear();
        Vars v = {{"path", path}, {"perms", "rw"}, {"type", "8"}};
        if (cs1)
            v["charset1"] = cs1;
        if (cs2)
            v["charset2"] = cs2;
        for (const auto &kv : extra)
            v[kv.first] = kv.second;
        c.Call("client-ConvertFile", v);
        EXPECT_TRUE(c.sent.empty()) << "never answered";
    }
};

TEST_F(ConvertFile, ReEncodesInPlace)
{
    std::string f = ws + "/f";
    // The bytes C3 A9 are the UTF-8 form of an accented e, which is the single byte E9 in
    // iso8859-1.
    WriteFile(f, "caf\xC3\xA9\n");
    // The file starts read-only, so the conversion has to succeed without write permission on it.
    // The mode afterwards follows "perms" and not the old mode.
    chmod(f.c_str(), 0444);
    Convert(f, "utf8", "iso8859-1");
    EXPECT_EQ("", ui.errors.empty() ? "" : ui.errors[0]);
    EXPECT_EQ("caf\xE9\n", ReadFile(f));
    EXPECT_EQ(0644, Mode(f));
    // The file is the only entry, so no temporary was left beside it.
    EXPECT_EQ(std::vector<std::string>{"f"}, Names(ws));

    // Works on the output of the first conversion, so the source is now iso8859-1.
    Convert(f, "iso8859-1", "utf16", {{"perms", "ro"}});
    EXPECT_TRUE(ui.errors.empty());
    // The literal is split after FE because the "c" that follows is a hex digit and would be read
    // as part of the escape. The mark and 5 characters of 2 bytes each make 12 bytes.
    EXPECT_EQ(std::string("\xFF\xFE" "c\0a\0f\0\xE9\0\n\0", 12), ReadFile(f));
    EXPECT_EQ(0444, Mode(f));
}

TEST_F(ConvertFile, AFailedConversionLeavesTheFileUntouched)
{
    std::string f = ws + "/f";
    const std::string data = "price: 5 \xE2\x82\xAC\n";  // no euro sign in iso8859-1
    WriteFile(f, data);
    chmod(f.c_str(), 0444);
    Convert(f, "utf8", "iso8859-1");
    EXPECT_EQ(data, ReadFile(f));
    // The helper asks for "rw", so an unchanged 0444 shows that the permissions are not applied
    // when the conversion fails.
    EXPECT_EQ(0444, Mode(f));
    EXPECT_EQ(std::vector<std::string>{"f"}, Names(ws)) << "no temporary left";
    // The failure and its cause come as one error, which is why both texts are looked for in the
    // same entry below.
    ASSERT_EQ(1u, ui.errors.size());
    EXPECT_NE(std::string::npos,
              ui.errors[0].find("Translation of " + f +
                                " from utf8 to iso8859-1 failed -- correct before proceeding."))
        << ui.errors[0];
    EXPECT_NE(std::string::npos, ui.errors[0].find("Translation of file content failed"))
        << "with the cause";

    // No such file, or a directory.
    ASSERT_EQ(0, mkdir((ws + "/dir").c_str(), 0755));
    for (const char *name : {"missing", "dir"}) {
        SCOPED_TRACE(name);
        Convert(ws + "/" + name, "utf8", "iso8859-1");
        ASSERT_EQ(1u, ui.errors.size());
        EXPECT_NE(std::string::npos, ui.errors[0].find("Error opening file."));
        EXPECT_NE(std::string::npos, ui.errors[0].find("Translation of "));
    }
}

TEST_F(ConvertFile, Variables)
{
    std::string f = ws + "/f";
    WriteFile(f, "caf\xC3\xA9\n");
    // The casts give all three pairs the same type. A bare nullptr would make a pair of another
    // type, and the braced list could not be deduced.
    for (auto pair : {std::make_pair("utf8", (const char *)nullptr),
                      std::make_pair((const char *)nullptr, "utf8"),
                      std::make_pair((const char *)nullptr, (const char *)nullptr)}) {
        Convert(f, pair.first, pair.second);
        // The message says 'charset' whichever of the two is absent.
        EXPECT_NE(std::string::npos, c.Left().find("Required parameter 'charset' not set!"));
    }
    // An unknown set ends it quietly.
    Convert(f, "utf8", "klingon");
    EXPECT_TRUE(ui.errors.empty());
    // The source set is valid and only the target is unknown, so the unchanged bytes show that
    // nothing was written.
    EXPECT_EQ("caf\xC3\xA9\n", ReadFile(f));
}

// The alt-sync agent answers the check when it knows better than the
// workspace; "exists" or no usable answer leaves it to the local check.
class AltSyncCheck : public CheckFile {
protected:
    // Sets up a shell script as the agent. It appends each request line to the log and replies
    // with the current content of the answer file, so a test scripts the agent by writing that
    // file. A request with "quit" ends it.
    void SetUp() override
    {
        CheckFile::SetUp();
        log = base + "/agent.log";
        answer = base + "/agent.answer";
        WriteFile(base + "/agent.sh",
                  "while IFS= read -r line; do\n"
                  "  printf '%s\\n' \"$line\" >> " + log + "\n"
                  "  case \"$line\" in *'\"altSync\":\"quit\"'*) exit 0;; esac\n"
                  // Read whole before replying: the next case rewrites the
                  // file as soon as this reply arrives.
                  "  reply=$(cat " + answer + ")\n"
                  "  printf '%s\\n' \"$reply\"\n"
                  "done\n");
        // The variable holds a whole command line, the shell and its script. It is set again for
        // every test, so a test may change or remove it.
        setenv("V9ALTSYNC", ("/bin/sh " + base + "/agent.sh").c_str(), 1);
    }
    std::string log, answer;
};

TEST_F(AltSyncCheck, TheAgentsAnswer)
{
    WriteFile(ws + "/f", "local\n");
    // A usable answer is passed on as the status without looking at the file: "missing" is
    // reported although f exists. The last row shows the fallback at work, since the reply cannot
    // be parsed and the "same" can only come from comparing the local digest.
    struct Case {
        const char *answer;
        Vars vars;
        const char *type;
        const char *status;
    } cases[] = {
        {R"({"result":"success","checkFile":"same"})", {}, "text", "same"},
        {R"({"result":"success","checkFile":"missing"})", {{"type", "1"}}, "1", "missing"},
        {R"({"result":true,"checkFile":"virtual"})", {}, "text", "virtual"},
        {R"({"result":0,"checkFile":"odd"})", {}, "text", "exists"},
        // The local check: the file is there, as text.
        {R"({"result":"success","checkFile":"exists"})", {{"type", "0"}}, "0", "exists"},
        {R"({"result":"success"})", {}, "text", "exists"},
        {R"({"result":"error","checkFile":"same","error":"no"})", {}, "text", "exists"},
        {"not json", {{"type", "0"}, {"digest", Md5("local\n")}}, "0", "same"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.answer);
        // Must be written before the check, because the script reads the file when the request
        // reaches it.
        WriteFile(answer, std::string(k.answer) + "\n");
        Vars v = {{"path", ws + "/f"}, {"altSync", "checkFile"}};
        for (const auto &kv : k.vars)
            v[kv.first] = kv.second;
        const Sent *s = Check(v);
        ASSERT_NE(nullptr, s);
        // Exactly one answer, so the agent's reply and the local check never both report.
        EXPECT_EQ(1u, c.sent.size());
        EXPECT_EQ(k.type, (*s)["type"]);
        EXPECT_EQ(k.status, (*s)["status"]);
    }
    std::string requests = ReadFile(log);
    EXPECT_NE(std::string::npos, requests.find("\"altSync\":\"checkFile\""));
    // The agent is told what to check but not the function name under which the server is
    // answered.
    EXPECT_EQ(std::string::npos, requests.find("\"confirm\"")) << requests;
}

TEST_F(AltSyncCheck, OnlyWhenAskedAndConfigured)
{
    // The agent would say "same" while the file does not exist, so "missing" shows that the local
    // check decided.
    WriteFile(answer, R"({"result":"success","checkFile":"same"})" "\n");
    const Sent *s = Check({{"path", ws + "/gone"}, {"type", "0"}});
    ASSERT_NE(nullptr, s);
    EXPECT_EQ("missing", (*s)["status"]);
    // The log is written only by the script when it gets a request, so empty content means that
    // none was sent.
    EXPECT_EQ("", ReadFile(log)) << "not consulted";

    unsetenv("V9ALTSYNC");
    // A separate client, created once the variable is gone, so that it finds no agent configured.
    // This time "altSync" is sent, and the local check must still answer.
    HarnessClient plain;
    plain.SetHandlerUi(&ui);
    plain.Call("client-CheckFile",
               {{"path", ws + "/gone"}, {"type", "0"}, {"altSync", "checkFile"}, {"confirm", "ok"}});
    ASSERT_EQ(1u, plain.sent.size());
    EXPECT_EQ("missing", plain.sent[0]["status"]);
}

// An agent that cannot be started is reported and the check ends there,
// whatever else it asked for.
TEST_F(AltSyncCheck, AnAgentThatCannotStartEndsTheCheck)
{
    setenv("V9ALTSYNC", (base + "/no-such-agent").c_str(), 1);
    WriteFile(ws + "/f", "local\n");
    // The three forms are a check with the server's type, an ignore check only and a plain
    // detection. Each is taken as a copy, so the loop can add the path and "altSync" to it.
    for (Vars v : {Vars{{"type", "0"}}, Vars{{"ignore", "client-Ack"}}, Vars{}}) {
        v["path"] = ws + "/f";
        v["altSync"] = "checkFile";
        EXPECT_EQ(nullptr, Check(v));
        ASSERT_EQ(1u, ui.errors.size());
        EXPECT_NE(std::string::npos, ui.errors[0].find("AltSync Error: Failed to start AltSync agent."))
            << ui.errors[0];
        // The failure appears as an error only, with no message about the file beside it.
        EXPECT_EQ("", Messages());
    }
}

// The agent's workspace root, learned from a "check", is where a delete
// stops removing emptied directories.
TEST_F(AltSyncCheck, DeleteStopsAtTheAgentsRoot)
{
    std::string root = ws + "/root";
    ASSERT_EQ(0, system(("mkdir -p '" + root + "/a'").c_str()));
    WriteFile(root + "/a/f", "x");
    // The reply to the "check" request has no "checkFile" in it; a successful result is enough
    // here.
    WriteFile(answer, R"({"result":"success"})" "\n");
    // Has to come before the delete, because this is where the client learns the root.
    c.Call("client-AltSync", {{"altSync", "check"}, {"clientRoot", root}, {"confirm", "ok"}});
    // Drops any answer to the "check", so that the count below covers the delete alone.
    c.sent.clear();
    c.Call("client-DeleteFile",
           {{"path", root + "/a/f"}, {"rmdir", ""}, {"altSync", ""}, {"confirm", "ok"}});
    ASSERT_EQ(1u, c.sent.size());
    EXPECT_EQ("ok", c.sent[0].func);
    // Removing f empties "a", and removing "a" empties the root. The root would be next to go if
    // the delete did not stop there.
    EXPECT_FALSE(Exists(root + "/a"));
    EXPECT_TRUE(Exists(root)) << "the agent's root stays";
}
