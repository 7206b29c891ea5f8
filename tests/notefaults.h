// The stand-in's fault switches that make a push's conversation carry a
// message below an error, and the text the stand-in then sends.
#pragma once

namespace notefaults {

struct NoteFault {
    const char *fault;
    const char *says;
};

constexpr NoteFault kNoteFaults[] = {
    {"receive-pack-info", "Fault receive-pack-info is set: this message is informational."},
    {"command-warning", "Fault command-warning is set: this message is a warning."},
};

}  // namespace notefaults
