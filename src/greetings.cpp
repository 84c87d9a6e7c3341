// SPDX-License-Identifier: MIT
// greetings: ask for a name on standard input and greet its owner.
//
// The standard streams keep their start-up state on purpose: synchronised
// with C stdio, so that a seekable standard input is left just past the first
// line at exit, and without exceptions, so that a failed read or write never
// stops the dialogue. Every line ends with std::endl, which flushes it, so the
// prompt is out before the read blocks, on a terminal, a pipe or a file alike.

#include <iostream>
#include <string>

int main()
{
    std::string name;

    std::cout << "Enter Your Name" << std::endl;
    std::getline(std::cin, name);

    std::cout << "hello world" << std::endl;
    std::cout << "greetings from " << name << std::endl;

    return 0;
}
