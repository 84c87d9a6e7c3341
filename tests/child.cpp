// SPDX-License-Identifier: MIT
#include "child.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace greetings_test
{

namespace
{

// Caps one write to the child's input and sizes the stack buffer for one read of its output, both
// in pump_once.
constexpr std::size_t chunk_size = std::size_t{64} * 1024;

// Reads errno itself, so a caller must get here before any other call can change it.
[[noreturn]] void fail(const char *what)
{
    throw std::system_error(errno, std::system_category(), what);
}

// Resetting the caller's variable to -1 makes a second call harmless and tells pump_once to stop
// watching that stream, so member descriptors are closed through here.
void close_fd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void set_nonblocking(int fd)
{
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) < 0)
        fail("fcntl");
}

// A descriptor the child's standard streams cannot overwrite: they are
// replaced one by one, and dup2 onto itself would keep close-on-exec. The
// test may have started with any of 0, 1 and 2 closed, and then gets them
// back from the next pipe2 or open.
int above_standard_streams(int fd)
{
    if (fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        fail("fcntl");
    ::close(fd);
    return moved;
}

// The caller keeps its own descriptor. The constructor closes only this copy after the fork, so a
// Stream::descriptor is still open in the test afterwards.
int copy_of(int fd)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        fail("fcntl F_DUPFD_CLOEXEC");
    return copy;
}

// Plain numbers with no destructor: whoever makes a pipe closes both ends. An end left at -1 does
// not exist, and close_fd skips it.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
};

Pipe make_pipe()
{
    int fds[2];
    // Close-on-exec keeps the ends this process holds out of the child. With its own copy of its
    // input's write end, the child would never see end of file. dup2 in attach clears the flag on
    // the standard streams.
    if (::pipe2(fds, O_CLOEXEC) < 0)
        fail("pipe2");
    return {above_standard_streams(fds[0]), above_standard_streams(fds[1])};
}

void write_all(int fd, std::string_view bytes)
{
    // An interrupted write removes nothing from the view and is simply tried again. On a blocking
    // pipe with no reader yet, more bytes than fit would wait for ever.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno != EINTR)
            fail("write");
        bytes.remove_prefix(written < 0 ? 0 : static_cast<std::size_t>(written));
    }
}

// Fills a non-blocking pipe until not even one byte fits; returns how many it took.
std::size_t fill(int fd)
{
    static const std::string block(4096, '.');
    std::size_t filled = 0;
    // Writes this small are atomic on a pipe: they fit whole or fail with EAGAIN. Halving then
    // closes in on the last free byte: an empty 65536-byte pipe takes 16 blocks of 4096, then
    // 4096, 2048 and so on down to 1 are refused, and size 0 ends the loop.
    for (std::size_t size = block.size(); size > 0;) {
        const ssize_t written = ::write(fd, block.data(), size);
        if (written > 0)
            filled += static_cast<std::size_t>(written);
        else if (errno == EAGAIN)
            size /= 2;
        else if (errno != EINTR)
            fail("write");
    }
    return filled;
}

// True once every write end of the pipe has been closed.
bool writers_gone(int fd)
{
    // No events are asked for because poll reports POLLHUP regardless; the zero timeout makes this
    // a check, not a wait.
    pollfd entry{fd, 0, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLHUP) != 0;
}

std::size_t bytes_in_pipe(int fd)
{
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) < 0)
        fail("ioctl FIONREAD");
    return static_cast<std::size_t>(count);
}

// Everything a pipe holds, left in it.
std::string peek(int fd)
{
    const Pipe copy = make_pipe();
    std::string bytes(bytes_in_pipe(fd), '\0');
    // tee duplicates the bytes into a second pipe without consuming them. Reading the original
    // would free room, and a child's write that is waiting for room could then succeed instead of
    // failing when the reader leaves.
    const ssize_t copied = ::tee(fd, copy.write_end, bytes.size(), SPLICE_F_NONBLOCK);
    const ssize_t got = copied < 0 ? -1 : ::read(copy.read_end, bytes.data(), bytes.size());
    ::close(copy.read_end);
    ::close(copy.write_end);
    if (got != static_cast<ssize_t>(bytes.size()))
        fail("tee");
    return bytes;
}

// Everything a regular file holds.
std::string contents(int fd)
{
    std::string bytes;
    char buffer[4096];
    for (off_t offset = 0;;) {
        // The child's descriptor shares its file offset with this one, and its writes have moved
        // it to the end. pread starts from its own offset, 0 at first, and leaves the shared one
        // alone.
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0)
            fail("pread");
        if (got == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
}

// In the child between fork and exec: only async-signal-safe calls. `source`
// is the descriptor the stream is handed on from, 3 or above.
void attach(const Stream &stream, int source, int target)
{
    switch (stream.kind) {
    case Stream::Kind::closed:
        ::close(target);
        break;
    case Stream::Kind::file: {
        const int fd = ::open(stream.path, target == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) {
            static constexpr char message[] = "test fixture: cannot open a stream's file\n";
            (void)::write(2, message, sizeof message - 1);
            ::_exit(127);
        }
        // open returns the lowest free number, which may be the target itself; closing it then
        // would lose the stream. With standard input closed and output to a file, open returns 0:
        // it is copied to 1, and closing 0 leaves the input closed as asked.
        if (fd != target) {
            ::dup2(fd, target);
            ::close(fd);
        }
        break;
    }
    default:
        ::dup2(source, target);
        break;
    }
}

// The constructor prepares these kinds only in its switch on launch.out, so it refuses them for
// the other two streams.
bool output_only(Stream::Kind kind)
{
    return kind == Stream::Kind::full_nonblocking_pipe ||
           kind == Stream::Kind::reader_leaving_when_full ||
           kind == Stream::Kind::size_limited_file;
}

std::string escaped(std::string_view bytes)
{
    std::string text;
    // Unsigned, so that bytes from 0x80 up stay positive and index the digits correctly: 0xe9
    // gives 14 and 9, written as \xe9.
    for (unsigned char c : bytes) {
        if (c == '\n')
            text += "\\n";
        else if (c == '\r')
            text += "\\r";
        else if (c == '\t')
            text += "\\t";
        else if (c == '\\')
            text += "\\\\";
        else if (c >= 0x20 && c < 0x7f)
            text += static_cast<char>(c);
        else {
            static constexpr char digits[] = "0123456789abcdef";
            text += "\\x";
            text += digits[c >> 4];
            text += digits[c & 15];
        }
    }
    return text;
}

} // namespace

std::string program_path()
{
    const char *chosen = std::getenv("GREETINGS_PROGRAM");
    // A variable that is set but empty counts as unset.
    return chosen && *chosen ? chosen : GREETINGS_BUILT_PROGRAM;
}

// Everything that allocates or may throw happens before the fork: the argument lists, the pipes
// and any bytes put in them beforehand. The child then only rearranges descriptors, sets signals
// and limits, and execs, while the parent closes the child's ends and keeps its own non-blocking.
Child::Child(const Launch &launch, std::string_view preloaded)
{
    // A child that stops reading must not kill the test with SIGPIPE.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        fail("signal");
    if (output_only(launch.in.kind) || output_only(launch.err.kind))
        throw std::invalid_argument("test fixture: a kind of stream for standard output only");

    const std::string path = program_path();
    std::vector<std::string> words{path};
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    // The pointers lead into the strings of `words`, so the vector must be complete by now and
    // outlive the exec: growing it could move them.
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = launch.environment.value_or(std::vector<std::string>{});
    std::vector<char *> envp;
    envp.reserve(variables.size() + 1);
    for (auto &variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    // For each standard stream, the end the child gets (closed here once it
    // has started) and the end this process keeps.
    Pipe in_pipe, out_pipe, err_pipe;
    int terminal = -1;
    if (launch.terminal) {
        int controller = -1;
        if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) < 0)
            fail("openpty");
        controller = above_standard_streams(controller);
        terminal = above_standard_streams(terminal);
        ::fcntl(controller, F_SETFD, FD_CLOEXEC);
        ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
        out_fd_ = controller;
        // Both directions of a terminal go through the controller. A second descriptor lets input
        // be closed while output is still read, and lets pump_once tell the two apart by number.
        in_fd_ = ::fcntl(controller, F_DUPFD_CLOEXEC, 3);
    } else {
        // Fills in only the ends that exist. For a descriptor, a closed stream or a file, the end
        // this process would keep stays -1, so it is never polled and finish counts it as drained.
        const auto handed_on = [](const Stream &stream, Pipe &pipe, bool input) {
            switch (stream.kind) {
            case Stream::Kind::descriptor:
                (input ? pipe.read_end : pipe.write_end) = copy_of(stream.fd);
                break;
            case Stream::Kind::closed:
            case Stream::Kind::file:
            case Stream::Kind::size_limited_file: // made below
                break;
            default:
                pipe = make_pipe();
                break;
            }
        };
        handed_on(launch.in, in_pipe, true);
        handed_on(launch.out, out_pipe, false);
        handed_on(launch.err, err_pipe, false);

        if (!preloaded.empty())
            write_all(in_pipe.write_end, preloaded);
        if (launch.in.kind == Stream::Kind::nonblocking_pipe) {
            set_nonblocking(in_pipe.read_end);
            input_held_open_ = true;
        }

        out_kind_ = launch.out.kind;
        switch (launch.out.kind) {
        case Stream::Kind::reader_gone:
            // With the only read end closed before the fork, the child's very first write finds no
            // reader.
            close_fd(out_pipe.read_end);
            break;
        case Stream::Kind::full_nonblocking_pipe:
            // The child's descriptor shares this open file, and so O_NONBLOCK.
            set_nonblocking(out_pipe.write_end);
            filler_left_ = fill(out_pipe.write_end);
            output_held_ = true;
            break;
        case Stream::Kind::reader_leaving_when_full: {
            // The smallest size a pipe can have: one page.
            const int capacity = ::fcntl(out_pipe.write_end, F_SETPIPE_SZ, 1);
            if (capacity < 0)
                fail("fcntl F_SETPIPE_SZ");
            out_capacity_ = static_cast<std::size_t>(capacity);
            // More room than the capacity would make the unsigned subtraction below wrap round to
            // a huge filler.
            if (launch.out.room > out_capacity_)
                throw std::invalid_argument("test fixture: more room than a pipe's page");
            // With a capacity of 4096 and a room of 10, 4086 filler bytes go in and the child can
            // add 10; release_held_output later cuts off the first 4086.
            filler_left_ = out_capacity_ - launch.out.room;
            write_all(out_pipe.write_end, std::string(filler_left_, '.'));
            output_held_ = true;
            break;
        }
        case Stream::Kind::size_limited_file:
            out_file_ = ::memfd_create("greetings-output", MFD_CLOEXEC);
            if (out_file_ < 0)
                fail("memfd_create");
            out_file_ = above_standard_streams(out_file_);
            // The child gets a copy, closed here after the fork, while out_file_ stays open for
            // finish to read back. out_fd_ remains -1, as there is nothing to poll.
            out_pipe.write_end = copy_of(out_file_);
            break;
        default:
            break;
        }
        in_fd_ = in_pipe.write_end;
        out_fd_ = out_pipe.read_end;
        err_fd_ = err_pipe.read_end;
    }

    pid_ = ::fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        struct sigaction action = {};
        // The parent ignores SIGPIPE, and an ignored signal stays ignored across exec, so the
        // default has to be put back explicitly.
        action.sa_handler = launch.sigpipe_ignored ? SIG_IGN : SIG_DFL;
        ::sigaction(SIGPIPE, &action, nullptr);
        if (launch.address_space_limit != RLIM_INFINITY) {
            const rlimit limit{launch.address_space_limit, launch.address_space_limit};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        if (launch.out.kind == Stream::Kind::size_limited_file) {
            const rlimit limit{launch.out.room, launch.out.room};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            action.sa_handler = SIG_IGN;
            ::sigaction(SIGXFSZ, &action, nullptr);
        }
        // Only a session leader can take a controlling terminal, hence setsid before TIOCSCTTY.
        if (launch.terminal) {
            ::setsid();
            ::ioctl(terminal, TIOCSCTTY, 0);
            for (int target : {0, 1, 2})
                ::dup2(terminal, target);
        } else {
            // Standard error comes last, so that a failure to open the file for input or output is
            // still reported on the test's own standard error.
            attach(launch.in, in_pipe.read_end, 0);
            attach(launch.out, out_pipe.write_end, 1);
            attach(launch.err, err_pipe.write_end, 2);
        }
        // An environment that is given but empty runs the child with no variables at all; only an
        // absent one passes on the test's own.
        if (launch.environment)
            ::execve(argv[0], argv.data(), envp.data());
        else
            ::execv(argv[0], argv.data());
        ::_exit(127);
    }

    // These copies must go: while this process held a write end of an output pipe, reading it
    // would never reach end of file and writers_gone would never be true.
    close_fd(terminal);
    close_fd(in_pipe.read_end);
    close_fd(out_pipe.write_end);
    close_fd(err_pipe.write_end);
    // poll can report a pipe writable with less room than the chunk about to be written, so a
    // blocking write could stall the loop while the child waits for its output to be read.
    for (int fd : {in_fd_, out_fd_, err_fd_})
        if (fd >= 0)
            set_nonblocking(fd);
}

Child::~Child()
{
    // exited() sets pid_ to -1 once the child is reaped, so the signal cannot reach an unrelated
    // process that was given the same number.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(out_file_);
}

// Bytes already written stay in pending_input_; only pending_offset_ moves on, so later calls can
// append at any time.
void Child::send(std::string bytes)
{
    // Taken over whole when nothing is queued, so a huge input is held once.
    if (pending_input_.empty())
        pending_input_ = std::move(bytes);
    else
        pending_input_ += bytes;
}

void Child::close_input()
{
    close_requested_ = true;
}

// Lets a held output go once its kind's moment has come.
void Child::release_held_output()
{
    if (!output_held_)
        return;
    // Relies on pump_once sending a single byte while the output is held. For "Ann\n", 'A' makes
    // pending_offset_ 1, and an empty input pipe then means that the child has taken it.
    if (out_kind_ == Stream::Kind::full_nonblocking_pipe) {
        // A child that has read input has tried to write its prompt by then.
        if (pending_offset_ > 0 && bytes_in_pipe(in_fd_) == 0)
            output_held_ = false;
    } else if (bytes_in_pipe(out_fd_) == out_capacity_ || writers_gone(out_fd_)) {
        // Full: the child wrote what it had room for (or, faulty, ended before).
        // The reader takes it and leaves.
        outcome_.out = peek(out_fd_).substr(filler_left_);
        // Closing the last read end is what makes a waiting write, or the next one, fail.
        close_fd(out_fd_);
        output_held_ = false;
    }
}

void Child::pump_once(Clock::time_point deadline)
{
    release_held_output();
    // While a full output waits for the child to take the first byte, no more is sent.
    const bool gated = output_held_ && out_kind_ == Stream::Kind::full_nonblocking_pipe;
    const std::size_t sendable =
        gated ? std::min<std::size_t>(1, pending_input_.size()) : pending_input_.size();
    if (in_fd_ >= 0 && pending_offset_ == pending_input_.size() && close_requested_ &&
        !input_held_open_ && !gated)
        close_fd(in_fd_);

    std::vector<pollfd> watched;
    if (in_fd_ >= 0 && pending_offset_ < sendable)
        watched.push_back({in_fd_, POLLOUT, 0});
    if (out_fd_ >= 0 && !output_held_)
        watched.push_back({out_fd_, POLLIN, 0});
    if (err_fd_ >= 0)
        watched.push_back({err_fd_, POLLIN, 0});
    if (watched.empty()) {
        // Nothing left to move; the caller is waiting for the exit.
        std::this_thread::sleep_for(1ms);
        return;
    }

    // A held output is looked at again soon; nothing else can wake us for it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A passed deadline gives a wait of 0, not a negative one, which poll would take as no limit.
    // The 100 ms cap lets pump_until look at its condition again even when no stream stirs.
    const int wait_ms =
        static_cast<int>(std::clamp<long long>(left.count(), 0, output_held_ ? 5 : 100));
    if (::poll(watched.data(), watched.size(), wait_ms) < 0 && errno != EINTR)
        fail("poll");

    // After an interrupted poll the entries still have revents 0, so this round moves nothing and
    // the next one polls again.
    for (const pollfd &entry : watched) {
        if (entry.revents == 0)
            continue;
        if (entry.fd == in_fd_) {
            const std::size_t size = std::min(chunk_size, sendable - pending_offset_);
            const ssize_t written = ::write(in_fd_, pending_input_.data() + pending_offset_, size);
            if (written > 0) {
                pending_offset_ += static_cast<std::size_t>(written);
            } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
                // The child closed its end (EPIPE): the rest is never read.
                pending_offset_ = pending_input_.size();
                close_fd(in_fd_);
            }
            continue;
        }
        // A reference to the member, so that close_fd below marks the stream itself as ended.
        int &fd = entry.fd == out_fd_ ? out_fd_ : err_fd_;
        std::string &sink = entry.fd == out_fd_ ? outcome_.out : outcome_.err;
        char buffer[chunk_size];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            // What the test filled the pipe with is not the child's output.
            std::size_t skipped = 0;
            if (entry.fd == out_fd_) {
                // The filler went in before the child started, so it comes out first: with 100
                // bytes of it left, a read of 130 skips 100 and keeps the last 30.
                skipped = std::min(filler_left_, static_cast<std::size_t>(got));
                filler_left_ -= skipped;
            }
            sink.append(buffer + skipped, static_cast<std::size_t>(got) - skipped);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            close_fd(fd); // end of file; EIO on a terminal whose last user left
        }
    }
}

bool Child::pump_until(const std::function<bool()> &done, Clock::duration limit)
{
    const auto deadline = Clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds even with no
    // time left.
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        pump_once(deadline);
    }
    return true;
}

bool Child::exited()
{
    int status = 0;
    if (pid_ <= 0)
        return true;
    // WNOHANG returns 0 while the child runs. Its status can be collected only once, so it is
    // stored in outcome_ and later calls return early on pid_.
    if (::waitpid(pid_, &status, WNOHANG) != pid_)
        return false;
    pid_ = -1;
    if (WIFEXITED(status))
        outcome_.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        outcome_.signal = WTERMSIG(status);
    return true;
}

Outcome Child::finish(Clock::duration limit)
{
    close_input();
    // Outputs are drained before the exit is awaited, because a child blocked on a full pipe would
    // never exit. The wait for the exit has its own 5 seconds on top of the limit.
    const bool drained = pump_until(
        [this] { return out_fd_ < 0 && err_fd_ < 0 && (in_fd_ < 0 || input_held_open_); }, limit);
    const bool ended = drained && pump_until([this] { return exited(); }, 5s);
    if (!ended) {
        outcome_.timed_out = true;
        ::kill(pid_, SIGKILL);
        // Reaping through exited() also records the killing signal in the outcome.
        while (!exited())
            std::this_thread::sleep_for(1ms);
    }
    close_fd(in_fd_);
    // Read only after the child has ended, when all its writes are in the file.
    if (out_file_ >= 0)
        outcome_.out = contents(out_file_);
    // Moves the collected output out, so this is the last use of the child's outcome; out() no
    // longer holds it afterwards.
    return std::move(outcome_);
}

Outcome run(const Launch &launch, std::string input, Clock::duration limit)
{
    // A non-blocking read of a still empty pipe would fail at once, so this input must be in place
    // before the start. Other input is sent while the outputs are being read, so it may exceed a
    // pipe's capacity.
    if (launch.in.kind == Stream::Kind::nonblocking_pipe) {
        Child child(launch, input);
        return child.finish(limit);
    }
    Child child(launch);
    child.send(std::move(input));
    return child.finish(limit);
}

testing::AssertionResult same_bytes(const char *expected_expr, const char *actual_expr,
                                    std::string_view expected, std::string_view actual)
{
    if (expected == actual)
        return testing::AssertionSuccess();
    // Only the common length is compared, so when one side is a prefix of the other the difference
    // falls at the shorter one's end.
    const auto first_difference = static_cast<std::size_t>(
        std::mismatch(expected.begin(), expected.begin() + std::min(expected.size(), actual.size()),
                      actual.begin())
            .first -
        expected.begin());
    // Shows up to 24 matching bytes first: a difference at byte 100 prints from 76, one at byte 10
    // from 0. The start never passes either view's end, so substr cannot throw.
    const std::size_t from = first_difference > 24 ? first_difference - 24 : 0;
    return testing::AssertionFailure()
           << expected_expr << " and " << actual_expr << " differ from byte " << first_difference
           << " (sizes " << expected.size() << " and " << actual.size() << "); from byte " << from
           << ":\n  expected: \"" << escaped(expected.substr(from, 64)) << "\"\n    actual: \""
           << escaped(actual.substr(from, 64)) << "\"";
}

} // namespace greetings_test
