// The modes of vyn-terminal-sim; each takes the arguments after its name.
#pragma once

#include <cstdio>

namespace termsim {

// Simulated IP terminals answering the discovery request.
int runIpMode(int argc, char **argv);
void printIpUsage(std::FILE *to);

}  // namespace termsim
