// SPDX-License-Identifier: MIT
// The dialogue in C with stdio, as a user would write it: the benchmark's peer.
// Like the program, it tells a failed read or write once the dialogue is over.
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void)
{
    char *name = NULL;
    size_t capacity = 0;
    puts("Enter Your Name");
    fflush(stdout);
    int write_error = ferror(stdout) ? errno : 0;
    errno = 0;
    ssize_t length = getline(&name, &capacity, stdin);
    const int read_error = length < 0 ? errno : 0;
    if (length > 0 && name[length - 1] == '\n')
        --length;
    puts("hello world");
    fflush(stdout);
    fputs("greetings from ", stdout);
    if (length > 0)
        fwrite(name, 1, (size_t)length, stdout);
    putchar('\n');
    fflush(stdout);
    free(name);
    if (write_error == 0 && ferror(stdout))
        write_error = errno;
    if (write_error != 0 || read_error != 0) {
        fprintf(stderr, "greetings: %s error: %s\n", write_error ? "write" : "read",
                strerror(write_error ? write_error : read_error));
        return 1;
    }
    return 0;
}
