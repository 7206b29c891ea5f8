// An upstream URL of mirror add (command line or HTTP body): taken apart
// into the URL that Git and the settings get and the credentials.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mirror/mirrorupdate.h"
#include "mirror/urlmask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string url(reinterpret_cast<const char *>(data), size);
    const QB::UpstreamUrl parts = QB::SplitUpstreamUrl(url);
    if (!parts.error.empty())
        return 0;
    // What Git gets never starts like an option and never holds a line end;
    // credentials taken out make it shorter.
    if (!parts.plainUrl.empty() && parts.plainUrl[0] == '-')
        __builtin_trap();
    if (parts.plainUrl.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        __builtin_trap();
    if (parts.hasCredentials && parts.plainUrl.size() >= url.size())
        __builtin_trap();
    if (parts.user.find('\n') != std::string::npos || parts.password.find('\n') != std::string::npos)
        __builtin_trap();
    QB::PlainUpstreamUrl(url);
    // An upstream taken over HTTP stays one for Git.
    if (QB::IsHttpUpstreamUrl(url) && !QB::IsHttpUpstreamUrl(parts.plainUrl))
        __builtin_trap();
    // Git's output with the URL in it, as a failed add answers it: the
    // password is gone (the mask is made of '*').
    const std::string masked = QB::MaskOutputText("fatal: '" + url + "'\n" + url, {parts.password});
    if (!parts.password.empty() && parts.password.find('*') == std::string::npos &&
        masked.find(parts.password) != std::string::npos)
        __builtin_trap();
    return 0;
}
