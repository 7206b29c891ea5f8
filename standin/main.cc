// v9d-standin: a small v9d for the tests and the demo, on loopback only.
#include <iostream>
#include <string>
#include <vector>

#include "standin/admin.h"

static int Usage()
{
    std::cerr << "usage: v9d-standin init DIR\n"
                 "       v9d-standin admin DIR SUBJECT VERB ...\n";
    return standin::ADMIN_USAGE;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return Usage();
    std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "init")
        return standin::RunInit(args, std::cout, std::cerr);
    if (cmd == "admin")
        return standin::RunAdmin(args, std::cin, std::cout, std::cerr);
    return Usage();
}
