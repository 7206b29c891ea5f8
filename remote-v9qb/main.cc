// git-remote-v9qb: Git remote helper for v9qb:// URLs, started by git.
#include <cstdio>

int main(int argc, char **) {
    if (argc < 2) {
        fprintf(stderr, "usage: git-remote-v9qb <remote> [<url>]\n");
        return 1;
    }
    return 0;
}
