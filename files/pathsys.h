// Local paths in the syntax of one operating system.  The text of the path is
// the StrBuf itself; the operations join, resolve, shorten and test it.
#pragma once

#include <memory>

#include "support/strbuf.h"

class Error;

class PathSys : public StrBuf {
public:
    PathSys() = default;
    PathSys(const PathSys &) = delete;
    PathSys &operator=(const PathSys &) = delete;
    virtual ~PathSys();

    using StrBuf::operator=;

    // root followed by the '/'-separated, root-relative canonical path.
    virtual void SetFromCanonical(const StrPtr &root, const StrPtr &canonical) = 0;
    // local resolved against dir (an absolute local path stands alone).
    virtual void SetFromLocal(const StrPtr &dir, const StrPtr &local) = 0;
    // Appends the canonical form of this path under root to out; 0 when the
    // path is not under root.
    virtual int ToCanonical(const StrPtr &root, StrBuf &out) = 0;
    // Cuts the last component (copied to last when given); 0 when there was
    // nothing to remove.
    virtual int ToParent(StrBuf *last = nullptr) = 0;
    virtual int IsUnderRoot(const StrPtr &root) = 0;
    virtual void SetCharSet(int) {}

    // The local syntax.
    static PathSys *Create();
    static std::unique_ptr<PathSys> CreatePtr();
    // 0 UNIX, 1 vms, 2 NT, 3 Mac; null for other indexes.
    static PathSys *CreateForOS(int index);
    static PathSys *CreateForOSName(const StrPtr &name, Error *e);
    static std::unique_ptr<PathSys> CreatePtrForOSName(const StrPtr &name, Error *e);
    static const char *GetOS();

    // Decodes the %xx escapes of '@', '#', '%' and '*'.
    void DecodeSpecialChars();
};

class PathUNIX : public PathSys {
public:
    using PathSys::operator=;
    void SetFromCanonical(const StrPtr &root, const StrPtr &canonical) override;
    void SetFromLocal(const StrPtr &dir, const StrPtr &local) override;
    int ToCanonical(const StrPtr &root, StrBuf &out) override;
    int ToParent(StrBuf *last = nullptr) override;
    int IsUnderRoot(const StrPtr &root) override;
};

class PathMAC : public PathSys {
public:
    using PathSys::operator=;
    void SetFromCanonical(const StrPtr &root, const StrPtr &canonical) override;
    void SetFromLocal(const StrPtr &dir, const StrPtr &local) override;
    int ToCanonical(const StrPtr &root, StrBuf &out) override;
    int ToParent(StrBuf *last = nullptr) override;
    int IsUnderRoot(const StrPtr &root) override;
};

class PathNT : public PathSys {
public:
    PathNT();
    using PathSys::operator=;
    void SetFromCanonical(const StrPtr &root, const StrPtr &canonical) override;
    void SetFromLocal(const StrPtr &dir, const StrPtr &local) override;
    int ToCanonical(const StrPtr &root, StrBuf &out) override;
    int ToParent(StrBuf *last = nullptr) override;
    int IsUnderRoot(const StrPtr &root) override;
    void SetCharSet(int cs) override { charset = cs; }

    bool EndsWithSeparator() const;

private:
    // Length of the first character at p (at least 1).
    int CharLen(const char *p, const char *end) const;
    int PrefixLength() const;
    bool RootMatch(const StrPtr &root, int *rest) const;

    int charset;
};

class PathVMS : public PathSys {
public:
    PathVMS() : open(-1), close(-1), atTop(1) {}
    using PathSys::operator=;
    void SetFromCanonical(const StrPtr &root, const StrPtr &canonical) override;
    void SetFromLocal(const StrPtr &dir, const StrPtr &local) override;
    int ToCanonical(const StrPtr &root, StrBuf &out) override;
    int ToParent(StrBuf *last = nullptr) override;
    int IsUnderRoot(const StrPtr &) override { return 0; }

private:
    void Parse();
    void ToTop();
    void AddLevel(const StrPtr &name);
    // 0 when already at the top (or without a directory part).
    int UpLevel(StrBuf *removed);
    void AddFile(const StrPtr &name);

    int open;
    int close;
    int atTop;
};
