// git-remote-v9qb: Git remote helper for v9qb:// URLs, started by git.
#include "remote-v9qb/helper.h"

int main(int argc, char **argv)
{
    return HelperMain(argc, const_cast<const char **>(argv));
}
