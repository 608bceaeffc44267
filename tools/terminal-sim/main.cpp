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
    void (*usage)();
};

// One line per mode.
const Mode kModes[] = {
    {"ip", "IP terminals answering the UDP discovery request", termsim::runIpMode,
     termsim::printIpUsage},
    {"serial", "a serial terminal on a PTY answering \"ATI\\r\"", termsim::runSerialMode,
     termsim::printSerialUsage},
};

void usage() {
    std::fprintf(stderr,
                 "usage: vyn-terminal-sim MODE [options]   (MODE --help for its options)\n");
    for (const Mode &m : kModes) std::fprintf(stderr, "  %-8s %s\n", m.name, m.summary);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        usage();
        return argc < 2 ? 2 : 0;
    }
    for (const Mode &m : kModes) {
        if (std::strcmp(argv[1], m.name) != 0) continue;
        for (int i = 2; i < argc; ++i) {
            if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
                m.usage();
                return 0;
            }
        }
        return m.run(argc - 2, argv + 2);
    }
    std::fprintf(stderr, "vyn-terminal-sim: unknown mode '%s'\n", argv[1]);
    usage();
    return 2;
}
