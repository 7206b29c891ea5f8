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

}  // namespace QB
