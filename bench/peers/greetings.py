# SPDX-License-Identifier: MIT
# The dialogue in Python 3, on the binary standard streams: the benchmark's peer.
import sys

out = sys.stdout.buffer
out.write(b"Enter Your Name\n")
out.flush()
line = sys.stdin.buffer.readline()
name = line[:-1] if line.endswith(b"\n") else line
out.write(b"hello world\n")
out.flush()
out.write(b"greetings from ")
out.write(name)
out.write(b"\n")
out.flush()
