/*
 * Supplies the steps that the merge writers share for handling their files, and the counter that
 * stops a dialogue stuck on one answer. Failures are reported through the caller's Error, while a
 * missing file is ignored when setting times or permissions.
 */
#include "client/clientmerge.h"

#include <cerrno>
#include <cstdint>

#include "support/error.h"

namespace {

const ErrorId kNoUsableAnswer = {ErrorId::MakeCode(8, 0, E_FAILED, GENERIC_CLIENT, 1),
                                 "No usable answer after %count% tries; declined."};

}  // namespace

bool RepeatedAnswers::GiveUp(Error *e)
{
    // The tenth equal answer in a row makes the next call return true. A different answer sets the
    // count back to 1.
    if (count < Max)
        return false;
    e->Set(kNoUsableAnswer) << count;
    return true;
}

void RepeatedAnswers::Note(const StrPtr &answer)
{
    if (count && answer == last) {
        count++;
        return;
    }
    last.Set(answer);
    count = 1;
}

ClientMerge::~ClientMerge() = default;

std::unique_ptr<FileSys> ClientMerge::MakeFile(FileSysType type)
{
    std::unique_ptr<FileSys> f(ui->File(type));
    if (!f)
        f.reset(ui->File(FTYPE_BINARY));
    return f;
}

bool ClientMerge::Present(FileSys *f, const StrPtr *path, Error *e)
{
    if (f)
        return true;
    errno = EINVAL;
    e->SysError("open", path ? path->Text() : "");
    return false;
}

void ClientMerge::Replace(std::unique_ptr<FileSys> &from, std::unique_ptr<FileSys> &to, Error *e)
{
    from->Rename(to.get(), e);
    if (e->Test())
        return;
    // The object takes the target's name before it takes its place. If the rename failed, both
    // pointers are left as they were.
    from->Set(*to->Name());
    to = std::move(from);
}

void ClientMerge::StampAtClose(FileSys *f, const StrPtr *seconds)
{
    if (f && seconds)
        f->modTime = static_cast<int32_t>(StrPtr::TextToInt64(seconds->Text()));
}

void ClientMerge::ChmodFile(FileSys *f, const char *perms, Error *e)
{
    if (f)
        f->Chmod2(FileSys::Perm(perms), e);
}
