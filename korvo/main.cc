// korvo: the repository service. Each start handles one request and exits.
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    if (argc > 1 && (!strcmp(argv[1], "-V") || !strcmp(argv[1], "--version"))) {
        printf("korvo (Korvo Bridge) 1.0\n");
        return 0;
    }
    fprintf(stderr, "usage: korvo [-h] [-V] command [args...]\n");
    return argc > 1 && !strcmp(argv[1], "-h") ? 0 : 2;
}
