// SPDX-License-Identifier: MIT
// Runs the program under test as a real process over real file descriptors.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/types.h>

namespace greetings_test
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The executable under test: $GREETINGS_PROGRAM, else the one this build made.
std::string program_path();

// Where one of the child's standard streams goes.
struct Stream {
    enum class Kind { pipe, closed, descriptor, file, reader_gone };
    Kind kind = Kind::pipe;
    int fd = -1;                // Kind::descriptor: handed to the child as it is
    const char *path = nullptr; // Kind::file: opened by the child, for reading or writing

    static Stream pipe() { return {}; }
    static Stream closed() { return {Kind::closed}; }
    static Stream descriptor(int fd) { return {Kind::descriptor, fd}; }
    static Stream file(const char *path) { return {Kind::file, -1, path}; }
    // Output only: a pipe whose read end is closed before the child starts.
    static Stream reader_gone() { return {Kind::reader_gone}; }
};

struct Launch {
    std::vector<std::string> args;
    Stream in;
    Stream out;
    Stream err;
    bool terminal = false; // all three streams on a new pseudo-terminal instead
    rlim_t address_space_limit = RLIM_INFINITY;
    bool sigpipe_ignored = false; // else the child starts with SIGPIPE's default action
    // The child's whole environment, "NAME=value" each; else the test's own.
    std::optional<std::vector<std::string>> environment = std::nullopt;
};

struct Outcome {
    std::string out;
    std::string err;
    int exit_status = -1; // -1 unless the child exited normally
    int signal = 0;       // the signal that ended it, if one did
    bool timed_out = false;
};

class Child
{
  public:
    explicit Child(const Launch &launch);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Queues bytes for standard input; they are written as the child reads them.
    void send(std::string bytes);
    // Closes standard input once everything queued has been written.
    void close_input();
    // Stops reading standard output, as a reader that goes away.
    void close_output();
    // Moves bytes until done() holds; false if the time limit came first.
    bool pump_until(const std::function<bool()> &done, Clock::duration limit);
    // Everything standard output has delivered so far.
    const std::string &out() const { return outcome_.out; }
    // Closes input, drains both outputs and reaps the child, killing it past the limit.
    Outcome finish(Clock::duration limit);

  private:
    void pump_once(Clock::time_point deadline);
    bool exited();

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string pending_input_;
    std::size_t pending_offset_ = 0; // how much of it the child has taken
    bool close_requested_ = false;
    Outcome outcome_;
};

// Runs one whole dialogue: feeds input, then collects everything.
Outcome run(const Launch &launch, std::string input, Clock::duration limit = 60s);

// For EXPECT_PRED_FORMAT2: equal bytes, or where they first differ, without
// printing megabytes.
testing::AssertionResult same_bytes(const char *expected_expr, const char *actual_expr,
                                    std::string_view expected, std::string_view actual);

} // namespace greetings_test
