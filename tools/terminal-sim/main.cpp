// vyn-terminal-sim MODE [options]: simulated terminals for trying the library
// (and anything that speaks to its terminals) without hardware. Run it only in
// a private network namespace or on a network of its own.
#include <cstdio>
#include <cstring>

#include "modes.h"
#include "serial_mode.h"

namespace {

struct Mode {
    const char *name;
    const char *summary;
    int (*run)(int argc, char **argv);
    void (*usage)(std::FILE *to);
};

// One line per mode.
const Mode kModes[] = {
    {"ip", "IP terminals answering the UDP discovery request", termsim::runIpMode,
     termsim::printIpUsage},
    {"serial", "a serial terminal on a PTY answering \"ATI\\r\"", termsim::runSerialMode,
     termsim::printSerialUsage},
};

// Asked for, help goes to standard output; after a mistake, to standard error.
void usage(std::FILE *to) {
    std::fprintf(to,
                 "usage: vyn-terminal-sim MODE [options]   (MODE --help for its options)\n"
                 "       vyn-terminal-sim --version | --help\n");
    for (const Mode &m : kModes) std::fprintf(to, "  %-8s %s\n", m.name, m.summary);
    std::fprintf(to, "See vyn-terminal-sim(1).\n");
}

bool is(const char *arg, const char *a, const char *b = nullptr) {
    return std::strcmp(arg, a) == 0 || (b && std::strcmp(arg, b) == 0);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fputs("vyn-terminal-sim: a mode is required: ip or serial\n", stderr);
        usage(stderr);
        return 2;
    }
    if (is(argv[1], "--help", "-h")) {
        usage(stdout);
        return 0;
    }
    if (is(argv[1], "--version")) {
        std::printf("vyn-terminal-sim %s\n", VYN_TOOL_VERSION);
        return 0;
    }
    for (const Mode &m : kModes) {
        if (std::strcmp(argv[1], m.name) != 0) continue;
        for (int i = 2; i < argc; ++i) {
            if (is(argv[i], "--help", "-h")) {
                m.usage(stdout);
                return 0;
            }
            if (is(argv[i], "--version")) {
                std::printf("vyn-terminal-sim %s\n", VYN_TOOL_VERSION);
                return 0;
            }
        }
        return m.run(argc - 2, argv + 2);
    }
    std::fprintf(stderr, "vyn-terminal-sim: unknown mode '%s'\n", argv[1]);
    usage(stderr);
    return 2;
}
