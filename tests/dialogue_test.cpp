// SPDX-License-Identifier: MIT
// The whole dialogue, byte for byte, over pipes, files, devices and a terminal.
#include "child.hpp"
#include "transcript.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

namespace greetings_test
{
namespace
{

std::string every_byte_but_line_feed()
{
    std::string bytes;
    for (int c = 0; c < 256; ++c)
        if (c != '\n')
            bytes += static_cast<char>(c);
    return bytes;
}

const Stream piped = Stream::pipe();
const Stream closed = Stream::closed();

enum class Sigpipe : std::uint8_t { default_action, ignored };

struct DialogueCase {
    std::string label;
    std::vector<std::string> args;
    Stream in;
    std::string input; // written to the pipe when `in` is piped
    Stream out;
    std::string expected_out;                  // what a piped standard output receives
    Failure failure = {};                      // what standard error must say, if anything
    Sigpipe sigpipe = Sigpipe::default_action; // as the child starts
    int expected_signal = 0;                   // else the exit status follows `failure`
    Stream err = piped;
};

std::ostream &operator<<(std::ostream &os, const DialogueCase &c)
{
    return os << c.label;
}

const Stream dev_full = Stream::file("/dev/full");
const Stream directory = Stream::file("/");
const Stream reader_leaving_after_prompt = Stream::reader_leaving_when_full(prompt.size());

const std::vector<DialogueCase> dialogue_cases = {
    // clang-format off
    {"WorkedExample",     {}, piped, "abc\n", piped, "Enter Your Name\nhello world\ngreetings from abc\n"},
    {"EmptyLine",         {}, piped, "\n", piped, "Enter Your Name\nhello world\ngreetings from \n"},
    {"NoInput",           {}, piped, "", piped, transcript("")},
    {"NoFinalLineFeed",   {}, piped, "abc", piped, transcript("abc")},
    {"BlanksAndTabs",     {}, piped, " \t Ada  Lovelace\t \n", piped, transcript(" \t Ada  Lovelace\t ")},
    {"CarriageReturn",    {}, piped, "abc\r\n", piped, transcript("abc\r")},
    {"SeveralLines",      {}, piped, "first\nsecond\nthird\n", piped, transcript("first")},
    {"NulInside",         {}, piped, std::string("a\0b\0\n", 5), piped, transcript(std::string("a\0b\0", 4))},
    {"EveryOtherByte",    {}, piped, every_byte_but_line_feed() + "\nrest\n", piped,
        transcript(every_byte_but_line_feed())},
    {"HelpArgument",      {"--help"}, piped, "abc\n", piped, transcript("abc")},
    {"ManyArguments",     {"-", "--version", "-n", "x y", ""}, piped, "abc\n", piped, transcript("abc")},
    {"StdinDevNull",      {}, Stream::file("/dev/null"), "", piped, transcript("")},
    // A failed read or write still lets the dialogue run to its end, then says
    // so; where both fail, the write is told, as the answer is what was lost.
    {"StdinClosed",       {}, closed, "", piped, transcript(""), {"read", EBADF}},
    {"StdinDirectory",    {}, directory, "", piped, transcript(""), {"read", EISDIR}},
    {"StdoutFull",        {}, piped, "abc\n", dev_full, "", {"write", ENOSPC}},
    {"StdoutClosed",      {}, piped, "abc\n", closed, "", {"write", EBADF}},
    {"BothClosed",        {}, closed, "", closed, "", {"write", EBADF}},
    // The prompt's write fails first: the read's own failure must not replace its reason.
    {"StdoutFullStdinDirectory", {}, directory, "", dev_full, "", {"write", ENOSPC}},
    {"StdoutFullStderrFull", {}, piped, "abc\n", dev_full, "", {"write", ENOSPC, Told::exit_status_only},
        Sigpipe::default_action, 0, dev_full},
    {"StdinDirectoryStderrClosed", {}, directory, "", piped, transcript(""),
        {"read", EISDIR, Told::exit_status_only}, Sigpipe::default_action, 0, closed},
    // Like every filter: a write to a pipe nobody reads ends the program by
    // SIGPIPE, unless it was started with SIGPIPE ignored.
    {"ReaderGone",        {}, piped, "abc\n", Stream::reader_gone(), "", {}, Sigpipe::default_action, SIGPIPE},
    {"ReaderGoneSigpipeIgnored", {}, piped, "abc\n", Stream::reader_gone(), "", {"write", EPIPE},
        Sigpipe::ignored},
    {"ReaderLeavesAfterPrompt", {}, piped, "abc\n", reader_leaving_after_prompt, prompt, {},
        Sigpipe::default_action, SIGPIPE},
    // The prompt got through, the answers or the last of them did not: that
    // must not pass for success.
    {"ReaderLeavesAfterPromptSigpipeIgnored", {}, piped, "abc\n", reader_leaving_after_prompt, prompt,
        {"write", EPIPE}, Sigpipe::ignored},
    {"FileSizeLimitBeforeLastLine", {}, piped, "abc\n",
        Stream::size_limited_file(prompt.size() + greeting.size()), prompt + greeting, {"write", EFBIG}},
    // The prompt's write fails once; a write that might then get through is not tried.
    {"StdoutFullOnlyForThePrompt", {}, piped, "abc\n", Stream::full_nonblocking_pipe(), "",
        {"write", EAGAIN}},
    // A read that fails after part of the line: the part is the name, and the failure is told.
    {"ReadErrorAfterPartOfTheLine", {}, Stream::nonblocking_pipe(), "abc", piped, transcript("abc"),
        {"read", EAGAIN}},
    // clang-format on
};

class Dialogue : public testing::TestWithParam<DialogueCase>
{
};

TEST_P(Dialogue, WritesExactBytesAndReportsFailures)
{
    const DialogueCase &c = GetParam();
    Launch launch{c.args, c.in, c.out, c.err};
    launch.sigpipe_ignored = c.sigpipe == Sigpipe::ignored;

    const Outcome outcome = run(launch, c.input);

    ASSERT_FALSE(outcome.timed_out);
    EXPECT_PRED_FORMAT2(same_bytes, c.expected_out, outcome.out);
    EXPECT_PRED_FORMAT2(same_bytes, c.failure.message(), outcome.err);
    EXPECT_EQ(outcome.signal, c.expected_signal);
    EXPECT_EQ(outcome.exit_status, c.expected_signal ? -1 : c.failure.exit_status());
}

INSTANTIATE_TEST_SUITE_P(Cases, Dialogue, testing::ValuesIn(dialogue_cases),
                         [](const auto &info) { return info.param.label; });

// The program reads no environment variable, so none may change the dialogue:
// not the locale's, whether it names an installed, a missing or a malformed
// locale, nor those the C library itself reads at start-up.
struct EnvironmentCase {
    std::string label;
    std::vector<std::string> variables; // the child's whole environment
    // A line that the C library's own start-up code, not the program, may
    // write to standard error; newer dynamic loaders warn of a bad tunable.
    std::string c_library_may_say = "";
};

const std::string malformed_tunables =
    "glibc.malloc.check=:=::glibc.nonexistent=1:" + std::string(4096, ':');

std::ostream &operator<<(std::ostream &os, const EnvironmentCase &c)
{
    return os << c.label;
}

const std::vector<EnvironmentCase> environment_cases = {
    // clang-format off
    {"Empty",               {}},
    {"InstalledLocale",     {"LC_ALL=C.UTF-8", "LANG=C.UTF-8"}},
    {"MissingLocale",       {"LC_ALL=xx_YY.UTF-8", "LANG=xx_YY.UTF-8", "LANGUAGE=xx"}},
    {"MissingLocaleByCategory", {"LANG=C", "LC_CTYPE=xx_YY.UTF-8", "LC_NUMERIC=xx_YY", "LC_COLLATE=xx_YY",
        "LC_MONETARY=xx_YY", "LC_MESSAGES=xx_YY", "LC_TIME=xx_YY"}},
    {"MalformedLocale",     {"LC_ALL=../../../../etc/passwd", "LC_CTYPE=@@=;;", "LANG=" + std::string(4096, 'x')}},
    {"NoLocaleFiles",       {"LOCPATH=/nonexistent", "LANG=C.UTF-8"}},
    {"MalformedTunables",   {"GLIBC_TUNABLES=" + malformed_tunables},
        "WARNING: ld.so: invalid GLIBC_TUNABLES `" + malformed_tunables + "': ignored.\n"},
    {"MallocTunables",      {"GLIBC_TUNABLES=glibc.malloc.perturb=165:glibc.malloc.mmap_threshold=4096"}},
    {"MallocVariables",     {"MALLOC_CHECK_=3", "MALLOC_PERTURB_=165", "MALLOC_ARENA_MAX=1"}},
    {"OtherStartupVariables", {"TZ=Nowhere/Land", "LD_LIBRARY_PATH=/nonexistent", "PATH=", "HOME=/nonexistent",
        "POSIXLY_CORRECT=1", "TERM=dumb", "COLUMNS=1"}},
    // clang-format on
};

class Environment : public testing::TestWithParam<EnvironmentCase>
{
};

TEST_P(Environment, ChangesNothing)
{
    Launch launch;
    launch.environment = GetParam().variables;
    // The sanitizers' own settings, so that a finding still ends the run.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = std::getenv(name))
            launch.environment->push_back(std::string(name) + "=" + value);

    Outcome outcome = run(launch, "abc\n");

    if (!GetParam().c_library_may_say.empty() && outcome.err == GetParam().c_library_may_say)
        outcome.err.clear();
    EXPECT_TRUE(ran_as(outcome, transcript("abc")));
}

INSTANTIATE_TEST_SUITE_P(Cases, Environment, testing::ValuesIn(environment_cases),
                         [](const auto &info) { return info.param.label; });

// Lines far beyond any stream or pipe buffer are echoed whole. Built in the
// test, not in a table, so that other tests do not fork with them in memory.
struct LongLineCase {
    std::string label;
    std::size_t name_size;
    std::size_t following_size; // bytes of further input after the line feed
};

std::ostream &operator<<(std::ostream &os, const LongLineCase &c)
{
    return os << c.label;
}

class LongLine : public testing::TestWithParam<LongLineCase>
{
};

TEST_P(LongLine, IsEchoedWhole)
{
    const LongLineCase &c = GetParam();
    const std::string name = patterned_name(c.name_size);

    const Outcome outcome = run({}, name + "\n" + std::string(c.following_size, 'x'));

    EXPECT_TRUE(ran_as(outcome, transcript(name)));
}

INSTANTIATE_TEST_SUITE_P(Cases, LongLine,
                         testing::Values(LongLineCase{"EightMiB", 8u << 20, 0},
                                         LongLineCase{"EightMiBThenMore", 8u << 20, 8u << 20},
                                         LongLineCase{"StdioBufferPlusOne", 4097, 1}),
                         [](const auto &info) { return info.param.label; });

// A regular file as standard input: the program takes its first line and
// leaves the rest for whoever reads the same open file next, as in
// `{ greetings; cat; } < file`, also when its own output fails or a signal
// ends it.
struct SeekableCase {
    std::string label;
    std::string contents;
    Stream out;
    std::string expected_out;
    std::string expected_rest;
    Failure failure = {};
    int expected_signal = 0;
};

std::ostream &operator<<(std::ostream &os, const SeekableCase &c)
{
    return os << c.label;
}

const std::string past_stdio_buffer = patterned_name(10000);

// A regular file with no name, so that no folder is needed and none is left behind.
int anonymous_file()
{
    return ::memfd_create("greetings-input", MFD_CLOEXEC);
}

const std::vector<SeekableCase> seekable_cases = {
    // clang-format off
    {"TwoLines",            "first\nsecond\n", piped, transcript("first"), "second\n"},
    {"OneLine",             "only\n", piped, transcript("only"), ""},
    {"NoLineFeed",          "partial", piped, transcript("partial"), ""},
    {"EmptyFirstLine",      "\nafter\n", piped, transcript(""), "after\n"},
    {"LongFirstLine",       past_stdio_buffer + "\nrest\nmore", piped, transcript(past_stdio_buffer),
        "rest\nmore"},
    {"RestBeyondBuffer",    "short\n" + past_stdio_buffer, piped, transcript("short"), past_stdio_buffer},
    {"StdoutFullStillReads", "first\nsecond\n", dev_full, "", "second\n", {"write", ENOSPC}},
    {"StdoutClosedStillReads", "first\nsecond\n", closed, "", "second\n", {"write", EBADF}},
    // Ended by a signal after the read, still past the first line only.
    {"SigpipeAfterTheRead", "abc\n" + past_stdio_buffer, reader_leaving_after_prompt, prompt,
        past_stdio_buffer, {}, SIGPIPE},
    // clang-format on
};

class SeekableInput : public testing::TestWithParam<SeekableCase>
{
};

TEST_P(SeekableInput, LeavesEverythingAfterTheFirstLine)
{
    const SeekableCase &c = GetParam();
    const int fd = anonymous_file();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.contents.data(), c.contents.size()),
              static_cast<ssize_t>(c.contents.size()));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);

    const Outcome outcome = run({{}, Stream::descriptor(fd), c.out, piped}, "");

    std::string rest(c.contents.size(), '\0');
    const ssize_t got = ::read(fd, rest.data(), rest.size());
    ::close(fd);
    ASSERT_GE(got, 0);
    rest.resize(static_cast<std::size_t>(got));
    EXPECT_TRUE(ran_as(outcome, c.expected_out, c.failure, c.expected_signal));
    EXPECT_PRED_FORMAT2(same_bytes, c.expected_rest, rest);
}

INSTANTIATE_TEST_SUITE_P(Files, SeekableInput, testing::ValuesIn(seekable_cases),
                         [](const auto &info) { return info.param.label; });

// How long to watch for output that must not come. A correct program never
// sends it, so this only bounds how long a faulty one has to show itself.
constexpr auto quiet_period = 300ms;

TEST(Interactive, PromptArrivesBeforeInputAndAnswersOnlyAfterTheLineEnds)
{
    Child child({});
    const auto arrived = [&child](std::size_t size) {
        return [&child, size] { return child.out().size() >= size; };
    };

    ASSERT_TRUE(child.pump_until(arrived(prompt.size()), 10s))
        << "no prompt before any input was written";
    EXPECT_FALSE(child.pump_until(arrived(prompt.size() + 1), quiet_period))
        << "answered before reading anything";
    EXPECT_PRED_FORMAT2(same_bytes, prompt, child.out());

    child.send("Ad");
    EXPECT_FALSE(child.pump_until(arrived(prompt.size() + 1), quiet_period))
        << "answered before the line ended";

    child.send("a\nignored\n");
    EXPECT_TRUE(ran_as(child.finish(10s), transcript("Ada")));
}

TEST(Interactive, OnATerminalThePromptAppearsAndEnterGivesTheAnswer)
{
    Launch launch;
    launch.terminal = true;
    Child child(launch);
    // The terminal turns each line feed into CR LF on the way out.
    const std::string shown_prompt = "Enter Your Name\r\n";
    ASSERT_TRUE(child.pump_until([&] { return child.out().size() >= shown_prompt.size(); }, 10s));
    EXPECT_PRED_FORMAT2(same_bytes, shown_prompt, child.out());

    child.send("abc\r"); // Enter sends a carriage return; the terminal makes it a line feed
    const Outcome outcome = child.finish(10s);

    ASSERT_FALSE(outcome.timed_out);
    // The terminal echoes what was typed before the program answers.
    EXPECT_PRED_FORMAT2(same_bytes, shown_prompt + "abc\r\nhello world\r\ngreetings from abc\r\n",
                        outcome.out);
    EXPECT_EQ(outcome.exit_status, 0);
}

} // namespace
} // namespace greetings_test
