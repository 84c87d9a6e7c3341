// SPDX-License-Identifier: MIT
// What the program is expected to write, and how its run must end.
#ifndef GREETINGS_TESTS_TRANSCRIPT_HPP
#define GREETINGS_TESTS_TRANSCRIPT_HPP

#include "child.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace greetings_test
{

inline const std::string prompt = "Enter Your Name\n";
inline const std::string greeting = "hello world\n";
inline const std::string lead_in = "greetings from ";

// Everything a run writes when it reads `name`.
inline std::string transcript(const std::string &name)
{
    return prompt + greeting + lead_in + name + "\n";
}

// A name without line feeds whose pattern shows a lost, doubled or moved chunk:
// it repeats every 23 bytes, a prime, so that no power-of-two buffer or chunk
// size lines up with it.
inline std::string patterned_name(std::size_t size)
{
    std::string name(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        name[i] = static_cast<char>('a' + i % 23);
    return name;
}

// Where a failure is told: on standard error, or, where that fails too, by
// the exit status alone.
enum class Told : std::uint8_t { on_stderr, exit_status_only };

// What failed in a run, if anything.
struct Failure {
    const char *kind = nullptr; // "read" or "write"; none when nothing failed
    int error = 0;              // the errno whose reason the line gives
    Told told = Told::on_stderr;

    // The program's name, the kind of failure, the system's reason.
    std::string message() const
    {
        if (kind == nullptr || told == Told::exit_status_only)
            return "";
        return std::string("greetings: ") + kind + " error: " + std::strerror(error) + "\n";
    }
    int exit_status() const { return kind == nullptr ? 0 : 1; }
};

// A run that ended in time, by itself or by `expected_signal`, wrote
// `expected_out`, and told the failure, if any, as it must be told.
inline testing::AssertionResult ran_as(const Outcome &outcome, std::string_view expected_out,
                                       const Failure &failure = {}, int expected_signal = 0)
{
    if (outcome.timed_out)
        return testing::AssertionFailure() << "the run did not end in time";
    if (outcome.signal != expected_signal)
        return testing::AssertionFailure()
               << "ended by signal " << outcome.signal << " instead of " << expected_signal;
    if (auto same = same_bytes("the expected output", "standard output", expected_out, outcome.out);
        !same)
        return same;
    if (auto same =
            same_bytes("the expected message", "standard error", failure.message(), outcome.err);
        !same)
        return same;
    if (expected_signal == 0 && outcome.exit_status != failure.exit_status())
        return testing::AssertionFailure()
               << "exit status " << outcome.exit_status << " instead of " << failure.exit_status();
    return testing::AssertionSuccess();
}

} // namespace greetings_test

#endif // GREETINGS_TESTS_TRANSCRIPT_HPP
