// The serial mode of vyn-terminal-sim: a terminal on a PTY of its own.
#pragma once

#include <cstdio>

namespace termsim {

int runSerialMode(int argc, char **argv);
void printSerialUsage(std::FILE *to);

}  // namespace termsim
