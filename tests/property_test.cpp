// SPDX-License-Identifier: MIT
// Random inputs against a model of the dialogue, and a run that runs out of storage.
#include "child.hpp"
#include "transcript.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace greetings_test
{
namespace
{

// The model: the name is everything before the first line feed.
std::string modelled_output(const std::string &input)
{
    return transcript(input.substr(0, input.find('\n')));
}

// Bytes of every value, with NUL, CR and LF common; each input picks how
// common line feeds are, so that long first lines are not rare.
std::string random_input(std::mt19937_64 &rng)
{
    static constexpr std::size_t max_lengths[] = {16, 512, 8192, 65536};
    static constexpr double line_feed_rates[] = {0.0, 0.0005, 0.02, 0.2};
    const std::size_t length =
        std::uniform_int_distribution<std::size_t>(0, max_lengths[rng() % 4])(rng);
    std::bernoulli_distribution line_feed(line_feed_rates[rng() % 4]);
    std::string input;
    input.reserve(length + 1);
    while (input.size() < length) {
        const auto draw = rng();
        if (line_feed(rng))
            input += '\n';
        else if (draw % 8 == 0)
            input += draw / 8 % 2 ? '\r' : '\0';
        else
            input += static_cast<char>(draw >> 8);
    }
    if (rng() % 2)
        input += '\n';
    return input;
}

std::uint64_t base_seed()
{
    if (const char *chosen = std::getenv("GREETINGS_SEED"))
        return std::strtoull(chosen, nullptr, 10);
    return std::random_device{}();
}

constexpr int shards = 8;

// 400 inputs a shard, or GREETINGS_RANDOM_INPUTS where each run of the
// program costs far more, as under an emulator; 0 for a value that is no count.
int inputs_per_shard()
{
    const char *chosen = std::getenv("GREETINGS_RANDOM_INPUTS");
    if (chosen == nullptr)
        return 400;
    char *end = nullptr;
    const long count = std::strtol(chosen, &end, 10);
    const bool valid = end != chosen && *end == '\0' && count > 0 && count <= 1000000;
    return valid ? static_cast<int>(count) : 0;
}

class RandomInputs : public testing::TestWithParam<int>
{
};

TEST_P(RandomInputs, MatchTheModel)
{
    static const std::uint64_t seed = base_seed();
    const int shard = GetParam();
    std::mt19937_64 rng(seed + static_cast<std::uint64_t>(shard));
    const int inputs = inputs_per_shard();
    ASSERT_GT(inputs, 0) << "GREETINGS_RANDOM_INPUTS is not a count of inputs";
    for (int i = 0; i < inputs; ++i) {
        const std::string input = random_input(rng);
        const Outcome outcome = run({}, input, 30s);
        SCOPED_TRACE(testing::Message()
                     << "reproduce with GREETINGS_SEED=" << seed << ": shard " << shard
                     << ", input " << i << " of " << input.size() << " bytes");
        ASSERT_TRUE(ran_as(outcome, modelled_output(input)));
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomInputs, testing::Range(0, shards));

// Storage running out while the name grows: the program goes on with the part
// it could hold, then says that the read failed. Swept across address-space limits and names from
// an eighth of the limit to four times it, since a fault such as a second copy of the name shows
// only where the name is a large part of the limit.
struct StarvedCase {
    rlim_t limit;
    std::size_t name_size;
};

std::string label(const StarvedCase &c)
{
    return "Limit" + std::to_string(c.limit >> 20) + "MiBName" + std::to_string(c.name_size >> 10) +
           "KiB";
}

std::ostream &operator<<(std::ostream &os, const StarvedCase &c)
{
    return os << label(c);
}

std::vector<StarvedCase> starved_cases()
{
    constexpr std::size_t mib = std::size_t{1} << 20;
    std::vector<StarvedCase> cases;
    for (std::size_t limit : {32 * mib, 48 * mib})
        for (std::size_t eighths : {1, 2, 3, 4, 6, 8, 16, 32})
            if (limit * eighths / 8 <= 128 * mib)
                cases.push_back({limit, limit * eighths / 8});
    return cases;
}

class StarvedStorage : public testing::TestWithParam<StarvedCase>
{
};

// Whether a process that sets an address-space limit is held to it, as a
// child shows by reading it back. qemu-user, which runs programs of another
// architecture, accepts the limit and ignores it, since it would bind the
// emulator's own memory too. A child that cannot be made fails the test.
bool address_space_limits_bind()
{
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        const rlimit limit{rlim_t{256} << 20, rlim_t{256} << 20};
        rlimit read_back{};
        const bool held = ::setrlimit(RLIMIT_AS, &limit) == 0 &&
                          ::getrlimit(RLIMIT_AS, &read_back) == 0 &&
                          read_back.rlim_cur == limit.rlim_cur;
        ::_exit(held ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        throw std::system_error(errno, std::generic_category(), "waitpid");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_P(StarvedStorage, GoesOnWithThePrefixItCouldHoldAndSaysSo)
{
#ifdef GREETINGS_SANITIZED
    GTEST_SKIP() << "inherent to AddressSanitizer: it maps terabytes of shadow memory, which no "
                    "address-space limit that starves the name allows";
#endif
    if (!address_space_limits_bind())
        GTEST_SKIP() << "inherent to qemu-user: it accepts an address-space limit and does not "
                        "apply it, so no limit starves the name";
    const StarvedCase &c = GetParam();
    // Built with its line feed and handed over, so that only one copy is held.
    std::string input = patterned_name(c.name_size + 1);
    input.back() = '\n';
    Launch launch;
    launch.address_space_limit = c.limit;

    const Outcome outcome = run(launch, std::move(input), 120s);

    // The answer is the dialogue with the whole name or a cut of it that is
    // not empty; only a cut is told, as a read error.
    const std::string head = prompt + greeting + lead_in;
    ASSERT_GT(outcome.out.size(), head.size() + 1) << "the name was lost";
    const std::size_t answered = outcome.out.size() - head.size() - 1;
    ASSERT_LE(answered, c.name_size);
    const Failure failure = answered < c.name_size ? Failure{"read", ENOMEM} : Failure{};
    EXPECT_TRUE(ran_as(outcome, transcript(patterned_name(answered)), failure));
    if (c.name_size * 8 <= c.limit) {
        EXPECT_EQ(answered, c.name_size) << "a name an eighth of the limit was cut";
    } else if (c.name_size >= c.limit) {
        EXPECT_LT(answered, c.name_size) << "the limit did not bind";
    }
}

INSTANTIATE_TEST_SUITE_P(Sweep, StarvedStorage, testing::ValuesIn(starved_cases()),
                         [](const auto &info) { return label(info.param); });

} // namespace
} // namespace greetings_test
