// SPDX-License-Identifier: MIT
// The benchmark's clock: the wall time of every run of several programs,
// interleaved. Each round runs every program once, in a new random order, so
// that a change in the machine's load falls on all of them alike instead of
// on whichever ran at the time.
//
// Usage: wall-times WARMUP ROUNDS INPUT NAME COMMAND [NAME COMMAND...]
//
// COMMAND is a program's path and its arguments, separated by blanks. Each
// run reads INPUT on standard input, writes its standard output to
// /dev/null, and shares this program's standard error and environment. A run
// is timed from just before it is spawned to just after it is reaped. After
// WARMUP rounds that are not recorded, ROUNDS rounds are written to standard
// output as CSV: the round, the run's place in it, the program's name, and
// the seconds it took. A run that fails stops everything, with exit status 1.
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct program {
    const char *name;
    char *command; // the command's own copy, which argv's words point into
    char **argv;
};

static void fail(const char *what, const char *why)
{
    fprintf(stderr, "wall-times: %s: %s\n", what, why);
    exit(1);
}

// The count that argument AT gives, WARMUP or ROUNDS.
static long count_of(char **argv, int at)
{
    char *end;
    errno = 0;
    const long count = strtol(argv[at], &end, 10);
    if (errno != 0 || end == argv[at] || *end != '\0' || count < 0)
        fail(at == 1 ? "WARMUP" : "ROUNDS", "not a count");
    return count;
}

// The program named NAME, its command's words split on blanks.
static struct program program_of(const char *name, const char *command)
{
    struct program program = {name, strdup(command),
                              (char **)calloc(strlen(command) / 2 + 2, sizeof(char *))};
    if (program.command == NULL || program.argv == NULL)
        fail(name, strerror(ENOMEM));
    size_t count = 0;
    for (char *word = strtok(program.command, " "); word != NULL; word = strtok(NULL, " "))
        program.argv[count++] = word;
    if (count == 0)
        fail(name, "an empty command");
    return program;
}

// xorshift64*: the order of a round need not be unpredictable, only new.
static uint64_t random_state;

static size_t below(size_t bound)
{
    random_state ^= random_state >> 12;
    random_state ^= random_state << 25;
    random_state ^= random_state >> 27;
    return (size_t)((random_state * 0x2545F4914F6CDD1DULL) >> 32) % bound;
}

static double seconds_since(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

static double timed_run(const struct program *program, const char *input)
{
    posix_spawn_file_actions_t streams;
    if (posix_spawn_file_actions_init(&streams) != 0 ||
        posix_spawn_file_actions_addopen(&streams, 0, input, O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(&streams, 1, "/dev/null", O_WRONLY, 0) != 0)
        fail(program->name, strerror(ENOMEM));
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child;
    const int error = posix_spawn(&child, program->argv[0], &streams, NULL, program->argv, environ);
    if (error != 0)
        fail(program->name, strerror(error));
    int status;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            fail(program->name, strerror(errno));
    const double seconds = seconds_since(&start);
    posix_spawn_file_actions_destroy(&streams);
    if (WIFSIGNALED(status))
        fail(program->name, strsignal(WTERMSIG(status)));
    if (WEXITSTATUS(status) != 0) {
        fprintf(stderr, "wall-times: %s: exit status %d\n", program->name, WEXITSTATUS(status));
        exit(1);
    }
    return seconds;
}

int main(int argc, char **argv)
{
    if (argc < 6 || (argc - 4) % 2 != 0) {
        fputs("usage: wall-times WARMUP ROUNDS INPUT NAME COMMAND [NAME COMMAND...]\n", stderr);
        return 2;
    }
    const long warmup = count_of(argv, 1);
    const long rounds = count_of(argv, 2);
    const char *input = argv[3];
    const int readable = open(input, O_RDONLY);
    if (readable < 0)
        fail(input, strerror(errno));
    close(readable);
    const size_t count = (size_t)(argc - 4) / 2;
    struct program *programs = calloc(count, sizeof *programs);
    if (programs == NULL)
        fail("wall-times", strerror(ENOMEM));
    for (size_t i = 0; i < count; ++i)
        programs[i] = program_of(argv[4 + 2 * i], argv[5 + 2 * i]);
    if (getrandom(&random_state, sizeof random_state, 0) != sizeof random_state)
        fail("getrandom", strerror(errno));
    random_state |= 1;

    puts("round,position,program,seconds");
    for (long round = 1 - warmup; round <= rounds; ++round) {
        // Fisher and Yates: every order equally likely.
        for (size_t i = count - 1; i > 0; --i) {
            const size_t j = below(i + 1);
            const struct program swapped = programs[i];
            programs[i] = programs[j];
            programs[j] = swapped;
        }
        for (size_t i = 0; i < count; ++i) {
            const double seconds = timed_run(&programs[i], input);
            if (round > 0)
                printf("%ld,%zu,%s,%.9f\n", round, i + 1, programs[i].name, seconds);
        }
    }
    if (fflush(stdout) != 0 || ferror(stdout))
        fail("standard output", strerror(errno));
    for (size_t i = 0; i < count; ++i) {
        free((void *)programs[i].argv);
        free(programs[i].command);
    }
    free(programs);
    return 0;
}
