#!/bin/sh
# SPDX-License-Identifier: MIT
# The dialogue as a shell script, run by dash and by bash: the benchmark's peer.
# A shell variable cannot hold a NUL byte, so the benchmark's names have none.
echo 'Enter Your Name'
IFS= read -r name
echo 'hello world'
printf 'greetings from %s\n' "$name"
