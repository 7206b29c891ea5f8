// The lcurl core and the cURL Lua modules, against a small HTTP server on
// 127.0.0.1 run by the test.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "script/lcurl.h"
#include "tests/closedport.h"
#include "tests/script/luastate.h"

namespace {

// One request at a time, each on its own connection.  Paths:
//   /echo         200, the body repeats the request line, headers and body
//   /redirect     302 to /echo
//   /missing      404
//   /big          200 with 300000 bytes
class HttpServer {
public:
    // The address is zeroed, so bind asks for port 0 and the kernel picks a free one, which
    // getsockname then reads back. The socket listens before the thread starts, so a client that
    // connects early waits in the queue and is not refused.
    HttpServer()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            abort();
        port = ntohs(a.sin_port);
        worker = std::thread([this] { Serve(); });
    }
    // The order matters: the worker uses fd until join returns, so the socket is closed last.
    // Joining can take up to one poll interval, plus the time of a request being handled.
    ~HttpServer()
    {
        stop = true;
        worker.join();
        close(fd);
    }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }

private:
    void Serve()
    {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            // The timeout of 100 ms is what lets the loop look at stop again. A plain accept would
            // block for good once no client comes, and the destructor would hang in join.
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept(fd, nullptr, nullptr);
            if (c < 0)
                continue;
            Handle(c);
            close(c);
        }
    }

    // Reads until the buffer holds n bytes after from; false on end.
    static bool Fill(int c, std::string &buf, size_t want)
    {
        char tmp[65536];
        // want is the total length buf must reach, not the number of bytes to add. A read takes
        // whatever has arrived, so buf may end up longer than want, and callers cut out the part
        // they need. With 30 seconds of silence it gives up.
        while (buf.size() < want) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0)
                return false;
            ssize_t n = read(c, tmp, sizeof(tmp));
            if (n <= 0)
                return false;
            buf.append(tmp, static_cast<size_t>(n));
        }
        return true;
    }

    static void Send(int c, const std::string &s)
    {
        // write may take fewer bytes than it was offered, which is likely for the 300000 bytes of
        // /big, so off moves on by what was really taken.
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = write(c, s.data() + off, s.size() - off);
            if (n <= 0)
                return;
            off += static_cast<size_t>(n);
        }
    }

    // Reads one request, decodes its body and sends one reply. If the connection ends before the
    // request is complete it returns without a reply, and Serve closes the socket either way.
    void Handle(int c)
    {
        std::string buf;
        size_t end;
        // The length of the headers is not known in advance. Asking for one byte more than the
        // buffer holds makes Fill return after the next read, and then the search is repeated.
        while ((end = buf.find("\r\n\r\n")) == std::string::npos)
            if (!Fill(c, buf, buf.size() + 1))
                return;
        // end + 2 keeps the line break of the last header but not the blank line, so every header
        // line in head ends in \r\n and the scripts can search for whole lines. What was read
        // beyond end + 4 is already the start of the body.
        std::string head = buf.substr(0, end + 2);
        std::string body = buf.substr(end + 4);
        // Header names may come in any case, so the searches run on a lower-case copy, while /echo
        // repeats the original head.
        std::string lower;
        for (char ch : head)
            lower += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        // A client that sends this header may hold its body back until it gets the 100 reply, so
        // the reply has to go out before the body is read.
        if (lower.find("expect: 100-continue") != std::string::npos)
            Send(c, "HTTP/1.1 100 Continue\r\n\r\n");
        size_t cl = lower.find("content-length:");
        if (cl != std::string::npos) {
            // 15 is the length of "content-length:". stoul skips the space after it and stops at
            // the line end, so "content-length: 10\r\n" gives 10.
            size_t want = std::stoul(lower.substr(cl + 15));
            if (!Fill(c, body, want))
                return;
        } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
            // raw holds the chunked bytes as received, plain the decoded ones, and pos is where
            // the next chunk's size line starts in raw.
            std::string raw = body, plain;
            size_t pos = 0;
            for (;;) {
                size_t eol;
                while ((eol = raw.find("\r\n", pos)) == std::string::npos)
                    if (!Fill(c, raw, raw.size() + 1))
                        return;
                // The size is hexadecimal. For "6\r\nfirst,\r\n" at pos 0, eol is 1 and n is 6:
                // the data starts at 3 and the next size line at 1 + 2 + 6 + 2 = 11.
                size_t n = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
                if (!Fill(c, raw, eol + 2 + n + 2))
                    return;
                // The last chunk has size 0. The test comes after the Fill above, so the line
                // break that closes the body has been read as well when the loop ends.
                if (n == 0)
                    break;
                plain += raw.substr(eol + 2, n);
                pos = eol + 2 + n + 2;
            }
            body = plain;
        }
        // The path is what stands between the first two spaces: "GET /echo HTTP/1.1" gives
        // "/echo". The method is not looked at, so HEAD, PUT and DELETE get the same answers as
        // GET.
        std::string path = head.substr(head.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        std::string status = "200 OK", extra, out;
        if (path == "/echo") {
            out = head + "\r\n" + body;
            extra = "Content-Type: text/plain\r\nX-Test: yes\r\n";
        } else if (path == "/redirect") {
            status = "302 Found";
            extra = "Location: /echo\r\n";
        } else if (path == "/big") {
            out.assign(300000, 'x');
        } else {
            status = "404 Not Found";
            out = "not here";
        }
        // Content-Length tells the client where the body ends, and "Connection: close" matches
        // Serve, which closes the socket after each reply, so a client must not try to use it
        // again.
        Send(c, "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: " +
                    std::to_string(out.size()) + "\r\nConnection: close\r\n\r\n" + out);
    }

    int fd;
    int port;
    // Atomic because the destructor sets it in the test's thread while the worker reads it.
    std::atomic<bool> stop{false};
    std::thread worker;
};

// A port on 127.0.0.1 that was free a moment ago, for a server of the
// test's own to listen on.
int FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    // As in HttpServer, port 0 was asked for and the kernel's choice is read back. It must be read
    // before the close, which frees the port for the server that will use it.
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

class LcurlTest : public ::testing::Test {
protected:
    // Prepares the globals the scripts rely on: base for the test's server, closed for an address
    // that refuses connections, and collector(). A fatal failure here makes gtest skip the test
    // body.
    void SetUp() override
    {
        lua.SetGlobal("base", server.Base());
        ASSERT_NE(closed.Number(), 0);
        lua.SetGlobal("closed", "http://" + closed.Address() + "/");
        // Collects a transfer's body and headers.
        ASSERT_EQ(lua.Run(R"lua(
            function collector()
              local parts = {}
              return parts, function(s) parts[#parts + 1] = s end
            end
            return "ok"
        )lua"), "ok");
    }

    // Members are destroyed in reverse order, so the Lua state and any handles left in it go
    // first, while the server is still running.
    HttpServer server;
    testport::ClosedPort closed;
    LuaState lua;
};

TEST_F(LcurlTest, GetWithWriteAndHeaderCallbacks)
{
    // One handle serves every transfer, so options stay set from one perform to the next until
    // they are changed. A second argument to setopt_writefunction is handed to the callback first,
    // as its context; an object with a write method is called as sink:write(s). A callback that
    // returns nothing or true has accepted the data. With nobody set, nothing reaches the
    // collector even though this server sends the body of /big anyway.
    EXPECT_EQ(lua.Run(R"lua(
        local curl = require "lcurl"
        assert(curl == lcurl)
        local body, write = collector()
        local heads, header = collector()
        local e = curl.easy{ url = base .. "/echo", writefunction = write, headerfunction = header }
        assert(e:perform() == e)
        local text = table.concat(body)
        assert(text:find("^GET /echo HTTP/1.1\r\n"), text)
        assert(e:getinfo(curl.INFO_RESPONSE_CODE) == 200 and e:getinfo_response_code() == 200)
        assert(e:getinfo_content_type() == "text/plain")
        assert(e:getinfo_effective_url() == base .. "/echo")
        assert(e:getinfo_size_download() == #text)
        assert(heads[1] == "HTTP/1.1 200 OK\r\n")
        assert(table.concat(heads):find("X%-Test: yes\r\n"))

        -- The option forms: setopt(OPT_x, v), setopt{...}, setopt_<name>.
        local seen, ctx = {}, {}
        e:setopt(curl.OPT_URL, base .. "/missing")
        e:setopt_writefunction(function(c, s) assert(c == ctx); seen[#seen + 1] = s end, ctx)
        e:perform()
        assert(e:getinfo_response_code() == 404 and table.concat(seen) == "not here")
        local sink = { n = 0 }
        function sink:write(s) self.n = self.n + #s; return true end
        e:setopt{ url = base .. "/big", writefunction = sink }
        e:perform()
        assert(sink.n == 300000)

        -- Redirects only when asked for.
        e:setopt{ url = base .. "/redirect", writefunction = function() end }
        e:perform()
        assert(e:getinfo_response_code() == 302)
        e:setopt_followlocation(true)
        e:perform()
        assert(e:getinfo_response_code() == 200 and e:getinfo_redirect_count() == 1)
        assert(e:getinfo_effective_url() == base .. "/echo")

        e:setopt_nobody(true)
        local got, w = collector()
        e:setopt{ url = base .. "/big", writefunction = w }
        e:perform()
        assert(#got == 0 and e:getinfo_response_code() == 200)
        e:close()
        return "ok"
    )lua"), "ok");
}

TEST_F(LcurlTest, PostHeadersCredentialsAndUpload)
{
    // The zero byte is part of the POST body, so "a=1&b=\0two" counts 10 bytes, as Content-Length
    // must say. The password "pa:ss" has a colon of its own, so only the first colon separates the
    // user. The first reader returns all 250000 bytes at once, more than one request for data can
    // take, so the rest must be kept for later calls; nil ends the upload. In the chunked upload
    // the last 12 bytes are "first," and "second" joined.
    EXPECT_EQ(lua.Run(R"lua(
        local curl = require "lcurl"
        local body, write = collector()
        local e = curl.easy{
          url = base .. "/echo",
          postfields = "a=1&b=\0two",
          httpheader = { "X-One: 1", "X-Two: two" },
          userpwd = "user:pa:ss",
          writefunction = write,
        }
        e:perform()
        local text = table.concat(body)
        assert(text:find("^POST /echo "), text)
        assert(text:find("\r\nX%-One: 1\r\n") and text:find("\r\nX%-Two: two\r\n"))
        assert(text:find("\r\nAuthorization: Basic dXNlcjpwYTpzcw==\r\n"))
        assert(text:find("\r\nContent%-Length: 10\r\n"))
        assert(text:sub(-10) == "a=1&b=\0two")

        -- Another method, and headers taken away again.
        body, write = collector()
        e:setopt{ customrequest = "DELETE", writefunction = write }
        e:setopt_httpheader(nil)
        e:perform()
        text = table.concat(body)
        assert(text:find("^DELETE /echo ") and not text:find("X%-One"))

        -- An upload whose reader hands over more than libcurl asks for.
        local data = string.rep("0123456789", 25000)
        local given = false
        body, write = collector()
        e:reset()
        e:setopt{ url = base .. "/echo", upload = true, infilesize = #data, writefunction = write }
        e:setopt_readfunction(function(size)
          assert(math.type(size) == "integer" and size > 0)
          if given then return nil end
          given = true
          return data
        end)
        e:perform()
        text = table.concat(body)
        assert(text:find("^PUT /echo ") and text:sub(-#data) == data)
        assert(e:getinfo_size_upload() == #data)

        -- A reader object with a read method; without infilesize the
        -- upload is chunked.
        local src = { chunks = { "first,", "second" } }
        function src:read(size) return table.remove(self.chunks, 1) end
        body, write = collector()
        e:setopt{ infilesize = -1, readfunction = src, writefunction = write }
        e:perform()
        assert(table.concat(body):sub(-12) == "first,second")
        return "ok"
    )lua"), "ok");
}

// Failures of libcurl are error objects: raised by lcurl, answered as nil
// and the object by lcurl.safe.
TEST_F(LcurlTest, ErrorObjectsAndTheSafeVariant)
{
    // Each script step changes one thing about the failure. A write callback that returns false or
    // a count short of #s fails the transfer with WRITE_ERROR. An error raised in a callback must
    // come out as the same value, which is why the table mine is compared by identity, and the
    // safe variant raises it too. Headers arrive before the body, so once both callbacks raise,
    // "header failed" is the one seen. Calls on a running handle raise "busy", and closing a
    // closed handle again is allowed.
    EXPECT_EQ(lua.Run(R"lua(
        local curl = require "lcurl"
        local safe = require "lcurl.safe"
        assert(safe == _G["lcurl.safe"] and safe ~= curl)
        local e = curl.easy{ url = closed }
        local ok, err = pcall(e.perform, e)
        assert(not ok and getmetatable(err) ~= nil, tostring(err))
        assert(err:no() == curl.E_COULDNT_CONNECT and err:no() == 7)
        assert(err:name() == "COULDNT_CONNECT" and err:category() == curl.ERROR_EASY)
        assert(err:msg() == "Couldn't connect to server")
        assert(tostring(err) == "[CURL-EASY][COULDNT_CONNECT] Couldn't connect to server (7)",
               tostring(err))
        assert(err == curl.error(curl.ERROR_EASY, curl.E_COULDNT_CONNECT))

        local s = safe.easy{ url = closed }
        local r, serr = s:perform()
        assert(r == nil and serr:no() == curl.E_COULDNT_CONNECT)
        s:setopt_url("nosuch://127.0.0.1/")
        r, serr = s:perform()
        assert(r == nil and serr:name() == "UNSUPPORTED_PROTOCOL")
        assert(select("#", safe.easy{ url = base }:perform()) == 1)

        -- A write callback that says no stops the transfer.
        e = curl.easy{ url = base .. "/big", writefunction = function() return false end }
        ok, err = pcall(e.perform, e)
        assert(not ok and err:name() == "WRITE_ERROR")
        e:setopt_writefunction(function(s) return #s - 1 end)
        ok, err = pcall(e.perform, e)
        assert(not ok and err:name() == "WRITE_ERROR")

        -- A callback's own error comes out of perform as it was raised, in
        -- both variants, and the handle stays usable.
        local mine = {}
        for _, mod in ipairs{ curl, safe } do
          local h = mod.easy{ url = base .. "/big", writefunction = function() error(mine) end }
          ok, err = pcall(h.perform, h)
          assert(not ok and err == mine)
          h:setopt_headerfunction(function(l) error("header failed") end)
          ok, err = pcall(h.perform, h)
          assert(not ok and err:find("header failed"))
          h:setopt_headerfunction(nil)
          h:setopt_writefunction(function() end)
          assert(h:perform() == h)
          h:setopt{ upload = true, readfunction = function() return 42 end }
          ok, err = pcall(h.perform, h)
          assert(not ok and err:find("read callback must return a string"), err)
        end

        -- While its transfer runs, a handle takes no options, perform, reset
        -- or close.
        local h = curl.easy{ url = base .. "/echo" }
        for _, m in ipairs{ "perform", "reset", "close" } do
          h:setopt_writefunction(function() h[m](h) end)
          ok, err = pcall(h.perform, h)
          assert(not ok and err:find("busy"), err)
        end
        h:setopt_writefunction(function() h:setopt_url("x") end)
        ok, err = pcall(h.perform, h)
        assert(not ok and err:find("busy"))

        -- Argument errors raise in both variants.
        assert(not pcall(safe.easy, { nosuch = 1 }))
        assert(not pcall(s.setopt_url, s, "http://127.0.0.1/\0x"))
        assert(not pcall(s.setopt_httpheader, s, { "A: 1", 2 }))
        assert(not pcall(s.setopt, s, 123456, 1))

        -- reset forgets every option, close ends the handle.
        h = curl.easy{ url = base .. "/echo" }
        h:reset()
        ok, err = pcall(h.perform, h)
        assert(not ok and err:name() == "URL_MALFORMAT")
        h:close()
        ok, err = pcall(h.perform, h)
        assert(not ok and err:find("closed"))
        h:close()
        return "ok"
    )lua"), "ok");
}

TEST_F(LcurlTest, EscapeAndVersion)
{
    // The text holds a zero byte, which must become %00 and come back again, so both directions
    // have to work by length and not stop at the first zero.
    EXPECT_EQ(lua.Run(R"lua(
        local curl = require "lcurl"
        local e = curl.easy()
        assert(e:escape("a b/c\0&") == "a%20b%2Fc%00%26")
        assert(e:unescape("a%20b%2Fc%00%26") == "a b/c\0&")
        assert(curl.version():find("^libcurl/%d"))
        return "ok"
    )lua"), "ok");
}

// Runs fn with a file descriptor (0 or 1) on a temporary file holding
// input; answers what the file holds afterwards.
template <typename Fn>
std::string WithStream(int fd, const std::string &input, Fn fn)
{
    // An array and not a pointer to a literal, because mkstemp writes the real name over the X's.
    char path[] = "/tmp/lcurl-stream-XXXXXX";
    int f = mkstemp(path);
    if (write(f, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        abort();
    // The write left the file position at the end. Without going back, fn would find nothing to
    // read on the descriptor.
    lseek(f, 0, SEEK_SET);
    // Text that stdout has buffered so far must go to the real output. Left in the buffer, it
    // would be written to the temporary file after the switch.
    fflush(stdout);
    int saved = dup(fd);
    dup2(f, fd);
    fn();
    // The same in the other direction: what fn printed must reach the file before the descriptor
    // is put back.
    fflush(stdout);
    dup2(saved, fd);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    // f and fd shared one file position during fn, so it is wherever the last read or write left
    // it and has to be reset before the file is read back.
    lseek(f, 0, SEEK_SET);
    while ((n = read(f, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(f);
    unlink(path);
    return out;
}

// Without a Lua callback a body is dropped and an upload is empty: the
// standard streams are the programs' own channels.
TEST_F(LcurlTest, NoCallbackMeansNoStandardStreams)
{
    // WithStream answers with the contents of the file, so the script's own result is carried out
    // through this variable. It is checked only once the streams are restored, which keeps gtest's
    // messages out of the file.
    std::string result;
    std::string out = WithStream(1, "", [&] {
        result = lua.Run(R"lua(
            local e = lcurl.easy{ url = base .. "/big" }
            e:perform()
            return e:getinfo_size_download()
        )lua");
    });
    // The size proves that the whole body was really transferred, so the empty output below means
    // that it was dropped and not that nothing arrived.
    EXPECT_EQ(result, "300000");
    EXPECT_EQ(out, "");
    // The file stands in for standard input. The script checks that none of its text turns up in
    // the echoed request, so the return value is of no interest here.
    WithStream(0, "from standard input", [&] {
        result = lua.Run(R"lua(
            local body, write = collector()
            local e = lcurl.easy{ url = base .. "/echo", upload = true, writefunction = write }
            e:perform()
            local text = table.concat(body)
            assert(text:find("^PUT ") and not text:find("standard input"), text)
            return "ok"
        )lua");
    });
    EXPECT_EQ(result, "ok");
}

// An HTTPS server on 127.0.0.1 whose certificate is its own and names
// another host: refused by default, then accepted step by step as each
// check is lifted.
TEST_F(LcurlTest, TlsVerificationOnByDefault)
{
    char tmpl[] = "/tmp/lcurl-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                      " -days 2 -subj /CN=elsewhere.invalid -addext subjectAltName=DNS:elsewhere.invalid"
                      " -keyout " + dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
    ASSERT_EQ(system(gen.c_str()), 0);
    int port = FreePort();
    std::string accept = "127.0.0.1:" + std::to_string(port);
    std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's streams go to /dev/null, so the server neither reads the test's input nor
        // mixes its messages into the test's output.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(),
               "-key", key.c_str(), "-www", static_cast<char *>(nullptr));
        // Reached only if execlp fails. _exit ends the child at once, without running the exit
        // handlers or flushing the buffers it copied from the test process.
        _exit(127);
    }
    bool up = false;
    // The server needs a moment to start, so connections are tried for about 30 seconds, 600 times
    // 50 ms. Each try uses a new socket, because one whose connect has failed cannot be relied on
    // for another.
    for (int i = 0; i < 600 && !up; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        up = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        close(s);
        if (!up)
            usleep(50000);
    }
    lua.SetGlobal("tls", "https://" + accept + "/");
    lua.SetGlobal("cert", cert);
    // The result is kept and checked at the very end, so the server is stopped and the directory
    // removed even when the script fails. In the script, cainfo lifts the issuer check and leaves
    // the name check, which fails under the same error name; only ssl_verifyhost = false then lets
    // the transfer through. e2 turns both checks off at once and gets them back through reset.
    std::string result = up ? lua.Run(R"lua(
        local curl = require "lcurl"
        local body, write = collector()
        local e = curl.easy{ url = tls, writefunction = write }
        local ok, err = pcall(e.perform, e)
        assert(not ok and err:name() == "PEER_FAILED_VERIFICATION", tostring(err))
        local r, serr = require("lcurl.safe").easy{ url = tls }:perform()
        assert(r == nil and serr:name() == "PEER_FAILED_VERIFICATION")
        e:setopt_cainfo(cert)  -- trusted now, but for another name
        ok, err = pcall(e.perform, e)
        assert(not ok and err:name() == "PEER_FAILED_VERIFICATION", tostring(err))
        e:setopt_ssl_verifyhost(false)
        assert(e:perform() == e and e:getinfo_response_code() == 200)
        assert(table.concat(body):find("s_server"))
        local e2 = curl.easy{ url = tls, ssl_verifypeer = false, ssl_verifyhost = 0 }
        assert(e2:perform() == e2)
        -- reset puts verification back.
        e2:reset()
        e2:setopt_url(tls)
        ok, err = pcall(e2.perform, e2)
        assert(not ok and err:name() == "PEER_FAILED_VERIFICATION")
        return "ok"
    )lua") : "server did not start";
    kill(pid, SIGTERM);
    // Waits for the server to exit, so that no zombie is left and its files are no longer in use
    // when the directory is removed.
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(result, "ok");
}

TEST(LcurlModules, ServedByNameWithInternalChunkNames)
{
    size_t len = 0;
    int count = 0;
    // The list of names ends with a null pointer, and every name in it must have a text.
    for (const char *const *n = lcurlModuleNames; *n; n++, count++)
        EXPECT_NE(lcurlModuleText(*n, &len), nullptr) << *n;
    // Names outside the list answer null, including "cURL.", which is only the beginning of valid
    // ones.
    EXPECT_EQ(lcurlModuleText("argparse", &len), nullptr);
    EXPECT_EQ(lcurlModuleText("cURL.", &len), nullptr);
    const char *text = lcurlModuleText("cURL", &len);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(count, 4);
    // The text is taken together with the length that lcurlModuleText stored in len, which at this
    // point belongs to the call for "cURL".
    EXPECT_NE(std::string(text, len).find("require(\"lcurl\")"), std::string::npos);

    LuaState lua;
    // The chunk name tells which module a function was defined in: easy is reached through cURL,
    // but its source is cURL.impl.cURL. Requiring a module again must give the value cached in
    // package.loaded. An unknown name that starts with "cURL." is an error with a message of its
    // own.
    EXPECT_EQ(lua.Run(R"lua(
        local names = { "cURL", "cURL.safe", "cURL.utils", "cURL.impl.cURL" }
        for _, n in ipairs(names) do
          assert(require(n) ~= nil and package.loaded[n] == require(n))
        end
        local cURL = require "cURL"
        assert(debug.getinfo(cURL.easy, "S").source == "@Internal/cURL.impl.cURL")
        assert(debug.getinfo(require("cURL.utils").delegate, "S").source == "@Internal/cURL.utils")
        assert(cURL.OPT_URL == lcurl.OPT_URL and cURL.version == lcurl.version)
        local ok, err = pcall(require, "cURL.nosuch")
        assert(not ok and err:find("no internal module 'cURL.nosuch'"))
        return "ok"
    )lua"), "ok");
}

// cURL.easy{...}:perform{writefunction = ...}, raising and safe.
TEST_F(LcurlTest, LuaModulePerform)
{
    // The object made by cURL.easy wraps an lcurl handle: perform and the setters answer the
    // wrapper, so calls can be chained, and handle() gives the inner object, which has another
    // metatable. perform takes further options in a table, here the write callback. The safe
    // module returns nil and the error object where the plain one raises, both for a refused
    // connection and for a callback that returns false.
    EXPECT_EQ(lua.Run(R"lua(
        local cURL = require "cURL"
        local body, write = collector()
        local c = cURL.easy{ url = base .. "/echo", httpheader = { "X-Via: module" } }
        assert(c:perform{ writefunction = write } == c)
        assert(table.concat(body):find("\r\nX%-Via: module\r\n"))
        assert(c:getinfo_response_code() == 200 and c:getinfo(cURL.INFO_RESPONSE_CODE) == 200)
        assert(c:setopt_url(base .. "/missing") == c)
        assert(tostring(c):find("^cURL easy %(lcurl easy"))
        assert(getmetatable(c:handle()) ~= getmetatable(c))

        local ok, err = pcall(c.perform, cURL.easy{ url = closed })
        assert(not ok and err:name() == "COULDNT_CONNECT")

        local safe = require "cURL.safe"
        local r, e = safe.easy{ url = closed }:perform{ writefunction = write }
        assert(r == nil and e:no() == safe.E_COULDNT_CONNECT)
        r, e = safe.easy{ url = base .. "/echo" }:perform{ writefunction = function() return false end }
        assert(r == nil and e:name() == "WRITE_ERROR")
        return "ok"
    )lua"), "ok");
}

}  // namespace
