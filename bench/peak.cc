// Runs a program and appends its own peak memory (KiB) to a file, for a
// program that another one starts (git starts the remote helper, Apache
// and sshd start korvo).  The peak is read from /proc at the program's
// exit, so the programs it runs itself (git index-pack, pack-objects) do
// not count, as they would in the rusage of its parent.  The second figure
// on the line is the largest process of its whole tree, itself included
// (the rusage of the children that were waited for).
//
//   bench_peak OUTFILE PROGRAM [ARG...]
//
// Standard input, output and the exit status pass through.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

long HighWaterKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            return atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: bench_peak OUTFILE PROGRAM [ARG...]\n");
        return 2;
    }
    pid_t pid = fork();
    if (pid < 0)
        return 125;
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status;
    if (waitpid(pid, &status, 0) != pid)
        return 125;
    // Only the exit stop: no cost while it runs.
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACEEXIT));
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    long peak = -1;
    for (;;) {
        if (waitpid(pid, &status, 0) != pid)
            return 125;
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
        int signal = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
            peak = HighWaterKb(pid);
        else if (WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP)
            signal = WSTOPSIG(status);
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(signal)));
    }
    struct rusage tree;
    long largest = getrusage(RUSAGE_CHILDREN, &tree) == 0 ? tree.ru_maxrss : -1;
    if (FILE *out = fopen(argv[1], "a")) {
        fprintf(out, "%ld %ld\n", peak, largest);
        fclose(out);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
