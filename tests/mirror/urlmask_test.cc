// Credentials in upstream URLs.
#include "mirror/urlmask.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace {

TEST(RemoveUrlCredentials, Cases) {
    struct Case {
        const char *url;
        const char *removed;
        const char *shown;
    };
    const Case cases[] = {
        {"https://alice:s3cret@github.com/o/r.git", "https://github.com/o/r.git",
         "https://github.com/o/r.git"},
        // A user name alone stays for comparisons and SSH hints, but is not
        // shown for http and https: it is often a token.
        {"https://TOKEN@gitlab.com/o/r.git", "https://TOKEN@gitlab.com/o/r.git",
         "https://gitlab.com/o/r.git"},
        {"HTTP://tok@host:8080/r.git", "HTTP://tok@host:8080/r.git", "HTTP://host:8080/r.git"},
        {"ssh://git@github.com/o/r.git", "ssh://git@github.com/o/r.git",
         "ssh://git@github.com/o/r.git"},
        {"git@github.com:o/r.git", "git@github.com:o/r.git", "git@github.com:o/r.git"},
        {"ssh://u:p@host:22/r.git", "ssh://host:22/r.git", "ssh://host:22/r.git"},
        {"", "", ""},
        {"https://github.com/o/r.git", "https://github.com/o/r.git", "https://github.com/o/r.git"},
        // Greedy: from the last "//" with a ":" after it to the last "@".
        {"https://u:p@host/a@b", "https://b", "https://b"},
        {"https://u:p@h//x:y@z/r", "https://u:p@h//z/r", "https://h//z/r"},
        {"https://a:b@host\n", "https://a:b@host\n", "https://host\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QB::RemoveUrlCredentials(c.url), c.removed) << c.url;
        EXPECT_EQ(QB::UrlForDisplay(c.url), c.shown) << c.url;
    }
}

// Git's output as a reply may carry it: every URL of every line loses its
// user information, and the secrets are masked wherever they stand.
TEST(MaskOutputText, LinesUrlsAndSecrets) {
    const struct {
        const char *text;
        const char *masked;
    } cases[] = {
        {"fatal: unable to access 'https://u:pw@h/r.git/': 401\n",
         "fatal: unable to access 'https://h/r.git/': 401\n"},
        {"from http://tok@h/a\r\nto https://u:p@g/b and https://v:q@k/c",
         "from http://******@h/a\r\nto https://******@g/b and https://k/c"},
        {"\n\nremote: the password is s3cr3t, s3cr3t!\n", "\n\nremote: the password is ******, ******!\n"},
        {"git@h:o/r.git", "git@h:o/r.git"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(c.masked, QB::MaskOutputText(c.text, {"s3cr3t", ""})) << c.text;
}

// The scan gives what the pattern gives, on texts made of the characters
// that matter.
TEST(RemoveUrlCredentials, AgreesWithThePattern) {
    const std::regex pattern("(.*//)(.*:.*@)(.*)");
    const char alphabet[] = "/:@a\n";
    std::mt19937 random(4711);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int length = static_cast<int>(random() % 12);
        for (int j = 0; j < length; ++j) text += alphabet[random() % 5];
        std::smatch m;
        const std::string want =
            std::regex_match(text, m, pattern) ? m[1].str() + m[3].str() : text;
        ASSERT_EQ(QB::RemoveUrlCredentials(text), want) << text;
    }
}

TEST(RemoveUrlCredentials, LongTextsTakeNoDeepRecursion) {
    const std::string url = "https://u:p@host/" + std::string(1 << 20, 'x');
    EXPECT_EQ(QB::RemoveUrlCredentials(url), "https://host/" + std::string(1 << 20, 'x'));
}

}  // namespace
