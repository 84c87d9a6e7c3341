// SPDX-License-Identifier: MIT
// Runs a program natively, one instruction at a time under ptrace, and writes
// to OUT the offset from the program's load address of every instruction it
// executes inside the program's own mapping, in the order they run.
// Usage: trace OUT PROGRAM [ARGUMENT...]; the program inherits the standard
// streams and the environment.
#define _GNU_SOURCE
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

// The start and end of the mapping of the program's file at offset 0 onwards.
static int program_range(pid_t pid, const char *path, uintptr_t *start, uintptr_t *end)
{
    char maps[64];
    snprintf(maps, sizeof maps, "/proc/%d/maps", (int)pid);
    FILE *file = fopen(maps, "r");
    if (!file)
        return -1;
    char line[4096];
    *start = 0;
    *end = 0;
    while (fgets(line, sizeof line, file)) {
        uintptr_t from = 0, to = 0;
        char name[4096] = "";
        if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %*s %4095s", &from, &to, name) < 2)
            continue;
        if (strcmp(name, path) != 0)
            continue;
        if (*start == 0)
            *start = from;
        *end = to;
    }
    fclose(file);
    return *start ? 0 : -1;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fputs("usage: trace OUT PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    char *path = realpath(argv[2], NULL);
    FILE *out = fopen(argv[1], "w");
    if (!path || !out) {
        perror("trace");
        return 1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        execv(path, argv + 2);
        _exit(127);
    }
    int status = 0;
    // The first stop is at the exec, before the program's first instruction.
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        fputs("trace: the program did not start\n", stderr);
        return 1;
    }
    uintptr_t start = 0, end = 0;
    if (program_range(pid, path, &start, &end) != 0) {
        fputs("trace: the program's mapping was not found\n", stderr);
        kill(pid, SIGKILL);
        return 1;
    }
    int pending_signal = 0; // a signal the program got, handed on at the next step
    for (;;) {
        struct user_regs_struct regs;
        if (ptrace(PTRACE_GETREGS, pid, NULL, &regs) == 0 && regs.rip >= start && regs.rip < end)
            fprintf(out, "%" PRIxPTR "\n", (uintptr_t)regs.rip - start);
        if (ptrace(PTRACE_SINGLESTEP, pid, NULL, (void *)(intptr_t)pending_signal) != 0)
            break;
        if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status))
            break;
        pending_signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    }
    fclose(out);
    free(path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
