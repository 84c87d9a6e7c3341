// The whole dialogue, byte for byte, over pipes, files, devices and a terminal.
#include "child.hpp"
#include "transcript.hpp"

#include <fcntl.h>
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

// Where a standard stream of the child goes, as a table column.
struct Endpoint {
    const char *path = nullptr; // a pipe when null; "-" closes the stream
};
const Endpoint piped{};
const Endpoint closed{"-"};

class OpenedEndpoint
{
  public:
    OpenedEndpoint(Endpoint endpoint, int flags)
    {
        if (!endpoint.path)
            return;
        if (std::string_view(endpoint.path) == "-") {
            stream_ = Stream::closed();
            return;
        }
        fd_ = ::open(endpoint.path, flags | O_CLOEXEC);
        stream_ = Stream::descriptor(fd_);
    }
    ~OpenedEndpoint()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenedEndpoint(const OpenedEndpoint &) = delete;
    OpenedEndpoint &operator=(const OpenedEndpoint &) = delete;
    bool ok() const { return stream_.kind != Stream::Kind::descriptor || fd_ >= 0; }
    Stream stream() const { return stream_; }

  private:
    int fd_ = -1;
    Stream stream_ = Stream::pipe();
};

struct DialogueCase {
    std::string label;
    std::vector<std::string> args;
    Endpoint in;
    std::string input; // written to the pipe when `in` is piped
    Endpoint out;
    std::string expected_out; // what a piped standard output receives
    int expected_status;
};

std::ostream &operator<<(std::ostream &os, const DialogueCase &c)
{
    return os << c.label;
}

const std::vector<DialogueCase> dialogue_cases = {
    // clang-format off
    {"WorkedExample",     {}, piped, "abc\n", piped,
        "Enter Your Name\nhello world\ngreetings from abc\n", 0},
    {"EmptyLine",         {}, piped, "\n", piped, "Enter Your Name\nhello world\ngreetings from \n", 0},
    {"NoInput",           {}, piped, "", piped, transcript(""), 0},
    {"NoFinalLineFeed",   {}, piped, "abc", piped, transcript("abc"), 0},
    {"BlanksAndTabs",     {}, piped, " \t Ada  Lovelace\t \n", piped, transcript(" \t Ada  Lovelace\t "), 0},
    {"CarriageReturn",    {}, piped, "abc\r\n", piped, transcript("abc\r"), 0},
    {"SeveralLines",      {}, piped, "first\nsecond\nthird\n", piped, transcript("first"), 0},
    {"NulInside",         {}, piped, std::string("a\0b\0\n", 5), piped,
        transcript(std::string("a\0b\0", 4)), 0},
    {"EveryOtherByte",    {}, piped, every_byte_but_line_feed() + "\nrest\n", piped,
        transcript(every_byte_but_line_feed()), 0},
    {"HelpArgument",      {"--help"}, piped, "abc\n", piped, transcript("abc"), 0},
    {"ManyArguments",     {"-", "--version", "-n", "x y", ""}, piped, "abc\n", piped,
        transcript("abc"), 0},
    {"StdinDevNull",      {}, {"/dev/null"}, "", piped, transcript(""), 0},
    {"StdinClosed",       {}, closed, "", piped, transcript(""), 0},
    {"StdinDirectory",    {}, {"/"}, "", piped, transcript(""), 0},
    {"StdoutFull",        {}, piped, "abc\n", {"/dev/full"}, "", 0},
    {"StdoutClosed",      {}, piped, "abc\n", closed, "", 0},
    {"BothClosed",        {}, closed, "", closed, "", 0},
    // clang-format on
};

class Dialogue : public testing::TestWithParam<DialogueCase>
{
};

TEST_P(Dialogue, WritesExactBytesNothingOnStderrAndExitsZero)
{
    const DialogueCase &c = GetParam();
    const OpenedEndpoint in(c.in, O_RDONLY);
    const OpenedEndpoint out(c.out, O_WRONLY);
    ASSERT_TRUE(in.ok() && out.ok());

    const Outcome outcome = run({c.args, in.stream(), out.stream()}, c.input);

    ASSERT_FALSE(outcome.timed_out);
    EXPECT_PRED_FORMAT2(same_bytes, c.expected_out, outcome.out);
    EXPECT_PRED_FORMAT2(same_bytes, "", outcome.err);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exit_status, c.expected_status);
}

INSTANTIATE_TEST_SUITE_P(Cases, Dialogue, testing::ValuesIn(dialogue_cases),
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

    ASSERT_FALSE(outcome.timed_out);
    EXPECT_PRED_FORMAT2(same_bytes, transcript(name), outcome.out);
    EXPECT_PRED_FORMAT2(same_bytes, "", outcome.err);
    EXPECT_EQ(outcome.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LongLine,
                         testing::Values(LongLineCase{"EightMiB", 8u << 20, 0},
                                         LongLineCase{"EightMiBThenMore", 8u << 20, 8u << 20},
                                         LongLineCase{"StdioBufferPlusOne", 4097, 1}),
                         [](const auto &info) { return info.param.label; });

// A regular file as standard input: the program takes its first line and
// leaves the rest for whoever reads the same open file next, as in
// `{ greetings; cat; } < file`, also when its own output fails.
struct SeekableCase {
    std::string label;
    std::string contents;
    Endpoint out;
    std::string expected_out;
    std::string expected_rest;
};

std::ostream &operator<<(std::ostream &os, const SeekableCase &c)
{
    return os << c.label;
}

const std::string past_stdio_buffer = patterned_name(10000);

const std::vector<SeekableCase> seekable_cases = {
    // clang-format off
    {"TwoLines",            "first\nsecond\n", piped, transcript("first"), "second\n"},
    {"OneLine",             "only\n", piped, transcript("only"), ""},
    {"NoLineFeed",          "partial", piped, transcript("partial"), ""},
    {"EmptyFirstLine",      "\nafter\n", piped, transcript(""), "after\n"},
    {"LongFirstLine",       past_stdio_buffer + "\nrest\nmore", piped, transcript(past_stdio_buffer),
        "rest\nmore"},
    {"RestBeyondBuffer",    "short\n" + past_stdio_buffer, piped, transcript("short"), past_stdio_buffer},
    {"StdoutFullStillReads", "first\nsecond\n", {"/dev/full"}, "", "second\n"},
    {"StdoutClosedStillReads", "first\nsecond\n", closed, "", "second\n"},
    // clang-format on
};

class SeekableInput : public testing::TestWithParam<SeekableCase>
{
};

TEST_P(SeekableInput, LeavesEverythingAfterTheFirstLine)
{
    const SeekableCase &c = GetParam();
    char path[] = "/tmp/greetings-input-XXXXXX";
    const int fd = ::mkostemp(path, O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    ASSERT_EQ(::write(fd, c.contents.data(), c.contents.size()),
              static_cast<ssize_t>(c.contents.size()));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    const OpenedEndpoint out(c.out, O_WRONLY);
    ASSERT_TRUE(out.ok());

    const Outcome outcome = run({{}, Stream::descriptor(fd), out.stream()}, "");

    std::string rest(c.contents.size(), '\0');
    const ssize_t got = ::read(fd, rest.data(), rest.size());
    ::close(fd);
    ASSERT_GE(got, 0);
    rest.resize(static_cast<std::size_t>(got));
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_PRED_FORMAT2(same_bytes, c.expected_rest, rest);
    EXPECT_PRED_FORMAT2(same_bytes, c.expected_out, outcome.out);
    EXPECT_PRED_FORMAT2(same_bytes, "", outcome.err);
    EXPECT_EQ(outcome.exit_status, 0);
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
    const Outcome outcome = child.finish(10s);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_PRED_FORMAT2(same_bytes, transcript("Ada"), outcome.out);
    EXPECT_PRED_FORMAT2(same_bytes, "", outcome.err);
    EXPECT_EQ(outcome.exit_status, 0);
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
