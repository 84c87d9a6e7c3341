// SPDX-License-Identifier: MIT
// greetings: ask for a name on standard input and greet its owner.
//
// The standard streams keep their start-up state on purpose: synchronised
// with C stdio, so that a seekable standard input can be handed back just
// past the first line, and without exceptions, so that a failed read or write
// never stops the dialogue. Every line ends with std::endl, which flushes it,
// so the prompt is out before the read blocks, on a terminal, a pipe or a file
// alike. A failure is told once the dialogue is over, as one line on standard
// error and exit status 1.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

// Why a stream failed: errno, or where the system left no reason, a fixed
// one, so that the failure is told all the same.
static int reason_for_failure()
{
    return errno != 0 ? errno : EIO;
}

int main()
{
    std::string name;

    std::cout << "Enter Your Name" << std::endl;
    // Kept now: a failed read below would overwrite errno.
    bool write_failed = !std::cout;
    int write_error = write_failed ? reason_for_failure() : 0;
    std::getline(std::cin, name);
    // std::cin fails alike at the end of input and on a read error: only the C
    // stream under it records the error, and bad() a name that ran out of storage.
    const bool read_failed = std::cin.bad() || std::ferror(stdin);
    const int read_error = std::cin.bad() ? ENOMEM : read_failed ? reason_for_failure() : 0;
    // A seekable input is handed back at once, just past the line, not only at
    // exit: a signal may end the run before then. Elsewhere this does nothing
    // worth telling, and may change errno, kept above.
    (void)std::fflush(stdin);

    std::cout << "hello world" << std::endl;
    std::cout << "greetings from " << name << std::endl;
    // A stream that has failed writes nothing more, so errno still tells why.
    if (!write_failed && !std::cout) {
        write_failed = true;
        write_error = reason_for_failure();
    }

    // The write error first: the answer is what was lost. If standard error
    // fails too, the exit status alone tells.
    if (write_failed || read_failed) {
        (void)std::fprintf(stderr, "greetings: %s error: %s\n", write_failed ? "write" : "read",
                           std::strerror(write_failed ? write_error : read_error));
        return 1;
    }
    return 0;
}
