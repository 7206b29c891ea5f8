// korvo: the repository service.  Each start handles one request and exits.
#include "cmd/qbcmd.h"
#include "korvo/qbmain.h"

int main(int argc, char **argv, char **envp) {
    return QB::RunService(argc, argv, envp, QB::CreateCmd);
}
