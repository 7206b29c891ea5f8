/*
 * Strips user information from URLs before they are shown. MaskOutputText cuts program output into
 * lines, passes each one through UrlForDisplay, which builds on RemoveUrlCredentials, and replaces
 * the given secrets once the text is joined again.
 */
#include "mirror/urlmask.h"

#include <algorithm>
#include <cctype>

#include "util/qbutils.h"

namespace QB {

// The whole-text match of "(.*//)(.*:.*@)(.*)" (greedy, where "." takes
// every byte but a line feed or carriage return), found by scanning instead
// of a backtracking matcher, which recurses once per byte.
std::string RemoveUrlCredentials(const std::string &url) {
    if (url.find_first_of("\r\n") != std::string::npos) return url;
    const std::string::size_type at = url.rfind('@');
    if (at == std::string::npos || at == 0) return url;
    const std::string::size_type colon = url.rfind(':', at - 1);
    // With fewer than two characters before the colon there is no space for "//", and colon - 2
    // would wrap around.
    if (colon == std::string::npos || colon < 2) return url;
    // The last "//" that ends at or before that colon.
    const std::string::size_type slashes = url.rfind("//", colon - 2);
    if (slashes == std::string::npos) return url;
    return url.substr(0, slashes + 2) + url.substr(at + 1);
}

std::string UrlForDisplay(const std::string &url) {
    std::string shown = RemoveUrlCredentials(url);
    const std::string::size_type sep = shown.find("://");
    if (sep == std::string::npos) return shown;
    std::string scheme = shown.substr(0, sep);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "http" && scheme != "https") return shown;
    std::string::size_type begin, end;
    if (FindUrlUserInfo(shown, sep, &begin, &end)) shown.erase(begin, end - begin + 1);
    return shown;
}

std::string MaskOutputText(const std::string &text, const std::vector<std::string> &secrets) {
    std::string out;
    std::string::size_type begin = 0;
    while (begin < text.size()) {
        std::string::size_type end = text.find_first_of("\r\n", begin);
        if (end == std::string::npos) end = text.size();
        // Masking goes line by line because RemoveUrlCredentials returns a text that contains a
        // line end unchanged.
        out += MaskUrlCredentials(UrlForDisplay(text.substr(begin, end - begin)));
        const std::string::size_type next = text.find_first_not_of("\r\n", end);
        // The run of line ends is copied as it stands, so blank lines and CR LF pairs survive.
        out += text.substr(end, (next == std::string::npos ? text.size() : next) - end);
        begin = next == std::string::npos ? text.size() : next;
    }
    for (const std::string &secret : secrets) {
        if (secret.empty()) continue;
        // The search resumes 6 characters on, past the asterisks, so a secret such as "*" cannot
        // match its own replacement endlessly.
        for (std::string::size_type at = out.find(secret); at != std::string::npos;
             at = out.find(secret, at + 6))
            out.replace(at, secret.size(), "******");
    }
    return out;
}

}  // namespace QB
