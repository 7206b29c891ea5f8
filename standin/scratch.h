// What the stand-in's commands hold while they work: descriptors and
// private scratch directories under DIR/tmp, each released by its
// destructor, so every early return of a command cleans up.
#pragma once

#include <cstdint>
#include <string>

namespace standin {

// An open descriptor, closed by the destructor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) : fd(other.fd) { other.fd = -1; }
    Fd &operator=(Fd &&other);

    bool Ok() const { return fd >= 0; }
    int Get() const { return fd; }
    void Close();

private:
    int fd;
};

// A new directory DIR/tmp/<what>.XXXXXX (0700), removed with everything in
// it by the destructor.
class ScratchDir {
public:
    ScratchDir() = default;
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    bool Make(const std::string &root, const std::string &what, std::string *why);
    const std::string &Path() const { return path; }
    std::string File(const std::string &name) const { return path + "/" + name; }

private:
    std::string path;
};

// Removes a directory with everything in it; links are not followed.
void RemoveTree(const std::string &path);

// The text of errno for messages: "cannot open PATH: reason".
std::string SysWhy(const std::string &what, const std::string &path);

// All of data at offset, or false.
bool WriteAt(int fd, const char *data, size_t n, int64_t offset);
// Exactly n bytes at offset, or false (a short file included).
bool ReadAt(int fd, char *data, size_t n, int64_t offset);

}  // namespace standin
