// Base of the Git LFS request messages: it holds the parsed JSON document
// and gives every request a text form for the logs.
#pragma once

#include <ostream>
#include <string>

#include <picojson.h>

namespace QB {

class LfsValidator {
public:
    virtual ~LfsValidator() = default;
    // The request's one-line text form.
    virtual std::ostream &ToString(std::ostream &os) const = 0;

protected:
    picojson::value mPicoValue;  // null until a request has been read
};

// Lets any request be written to a std::ostream or a log stream.
inline std::ostream &operator<<(std::ostream &os, const LfsValidator &request)
{
    return request.ToString(os);
}

// Parses text into *out: the reader's error text, or empty.  A number
// beyond a double's range is such an error too (the reader throws for it),
// and so, when whole is true, is anything but white space after the value.
std::string ParseLfsJson(const std::string &text, picojson::value *out, bool whole = false);

} // namespace QB
