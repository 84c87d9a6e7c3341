// SPDX-License-Identifier: MIT
// What the program is expected to write.
#pragma once

#include <cstddef>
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

} // namespace greetings_test
