#include "files/ignore.h"

int Ignore::Reject(const StrPtr &, const StrPtr &, const char *, StrBuf *)
{
    return 0;
}

int Ignore::RejectDir(const StrPtr &, const StrPtr &, const char *, StrBuf *)
{
    return 0;
}
