// SPDX-License-Identifier: MIT
// The dialogue in C with stdio, as a user would write it: the benchmark's peer.
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>

int main(void)
{
    char *name = NULL;
    size_t capacity = 0;
    puts("Enter Your Name");
    fflush(stdout);
    ssize_t length = getline(&name, &capacity, stdin);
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
    return 0;
}
