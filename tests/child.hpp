// SPDX-License-Identifier: MIT
// Runs the program under test as a real process over real file descriptors.
#ifndef GREETINGS_TESTS_CHILD_HPP
#define GREETINGS_TESTS_CHILD_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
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
    enum class Kind : std::uint8_t {
        pipe,
        closed,
        descriptor,
        file,
        reader_gone,
        nonblocking_pipe,
        full_nonblocking_pipe,
        reader_leaving_when_full,
        size_limited_file,
    };
    Kind kind = Kind::pipe;
    int fd = -1;                // Kind::descriptor: handed to the child as it is
    const char *path = nullptr; // Kind::file: opened by the child, for reading or writing
    std::size_t room = 0;       // how many bytes the child can write, where a kind says

    static Stream pipe() { return {}; }
    static Stream closed() { return {Kind::closed}; }
    static Stream descriptor(int fd) { return {Kind::descriptor, fd}; }
    static Stream file(const char *path) { return {Kind::file, -1, path}; }
    // Output only: a pipe whose read end is closed before the child starts.
    static Stream reader_gone() { return {Kind::reader_gone}; }
    // Input only: a pipe the child reads without waiting. It holds the whole
    // input as the child starts, and its write end stays open until the child
    // has exited, so that reading past the input fails (EAGAIN).
    static Stream nonblocking_pipe() { return {Kind::nonblocking_pipe}; }
    // Standard output only, with input piped: a non-blocking pipe, full as the
    // child starts, so that its first write fails (EAGAIN). Of the input, only
    // the first byte is sent at first; once the child has taken it, the pipe is
    // emptied of what the test filled it with, and the rest is sent.
    static Stream full_nonblocking_pipe() { return {Kind::full_nonblocking_pipe}; }
    // Standard output only: a one-page pipe with room for `room` more bytes.
    // Once the child has filled it, the reader leaves with what the child
    // wrote, so that a write waiting for room, or the next one, fails (EPIPE,
    // or SIGPIPE).
    static Stream reader_leaving_when_full(std::size_t room)
    {
        return {Kind::reader_leaving_when_full, -1, nullptr, room};
    }
    // Standard output only: a regular file with no name that the child may
    // grow to `room` bytes (RLIMIT_FSIZE), with SIGXFSZ ignored, so that a
    // write beyond fails (EFBIG). What the file holds is the output.
    static Stream size_limited_file(std::size_t room)
    {
        return {Kind::size_limited_file, -1, nullptr, room};
    }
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
    // `preloaded` is in standard input's pipe before the child starts (at most
    // a pipe's capacity); a non-blocking input is given its bytes only so.
    explicit Child(const Launch &launch, std::string_view preloaded = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Queues bytes for standard input; they are written as the child reads them.
    void send(std::string bytes);
    // Closes standard input once everything queued has been written.
    void close_input();
    // Moves bytes until done() holds; false if the time limit came first.
    bool pump_until(const std::function<bool()> &done, Clock::duration limit);
    // Everything standard output has delivered so far.
    const std::string &out() const { return outcome_.out; }
    // Closes input, drains both outputs and reaps the child, killing it past the limit.
    Outcome finish(Clock::duration limit);

  private:
    void pump_once(Clock::time_point deadline);
    void release_held_output();
    bool exited();

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string pending_input_;
    std::size_t pending_offset_ = 0; // how much of it the child has taken
    bool close_requested_ = false;
    bool input_held_open_ = false; // until the child has exited
    Stream::Kind out_kind_ = Stream::Kind::pipe;
    bool output_held_ = false;     // not read until its kind says
    std::size_t out_capacity_ = 0; // a reader leaving when full: the pipe's size
    std::size_t filler_left_ = 0;  // bytes the test put in the output pipe, still unread
    int out_file_ = -1;            // a size-limited file: read back at the end
    Outcome outcome_;
};

// Runs one whole dialogue: feeds input, then collects everything.
Outcome run(const Launch &launch, std::string input, Clock::duration limit = 60s);

// For EXPECT_PRED_FORMAT2: equal bytes, or where they first differ, without
// printing megabytes.
testing::AssertionResult same_bytes(const char *expected_expr, const char *actual_expr,
                                    std::string_view expected, std::string_view actual);

} // namespace greetings_test

#endif // GREETINGS_TESTS_CHILD_HPP
