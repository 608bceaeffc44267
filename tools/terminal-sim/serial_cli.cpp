// vyn-terminal-sim serial: a simulated serial terminal on a PTY of its own.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli_args.h"
#include "serial_mode.h"
#include "testkit/serial_terminal.h"

namespace termsim {

// the simulators of the test kit
using namespace vyn::test;
namespace {

struct SerialCommand {
    SerialSimOptions sim;
    long requests = 0;  // 0: until SIGINT or SIGTERM
    // Records that --name was given, so a missing option is caught whatever name sim already
    // holds.
    bool named = false;
};

// Works on the arguments after the mode word, hence the start at 0. On false, error holds the
// reason and cmd may be partly filled, so the caller must not use it. A repeated option overwrites
// the earlier value.
bool parseSerialCommand(int argc, char **argv, SerialCommand *cmd, std::string *error) {
    for (int i = 0; i < argc; ++i) {
        const std::string opt = argv[i];
        // Takes the next argument as the option's value and moves the loop's own i past it. The
        // word is not examined: "--name --silent" names the terminal "--silent" and leaves it
        // answering.
        auto value = [&](std::string *v) {
            if (i + 1 >= argc) {
                *error = opt + " needs a value";
                return false;
            }
            *v = argv[++i];
            return true;
        };
        std::string v;
        long n = 0;
        if (opt == "--name") {
            if (!value(&cmd->sim.name)) return false;
            cmd->named = true;
        } else if (opt == "--delay-ms") {
            if (!value(&v)) return false;
            if (!parseNumber(v, 0, 600000, &n)) {
                *error = "bad delay " + v;
                return false;
            }
            cmd->sim.delay = std::chrono::milliseconds(n);
        } else if (opt == "--silent") {
            cmd->sim.silent = true;
        } else if (opt == "--fault") {
            if (!value(&v)) return false;
            if (!parseSerialFault(v, &cmd->sim.fault)) {
                *error = "unknown fault " + v;
                return false;
            }
        } else if (opt == "--requests") {
            if (!value(&v)) return false;
            if (!parseNumber(v, 1, 1000000, &cmd->requests)) {
                *error = "bad request count " + v;
                return false;
            }
        } else {
            *error = "unknown option " + opt;
            return false;
        }
    }
    // Checked after the loop so that the options may come in any order.
    if (!cmd->named) {
        *error = "no terminal name given (--name)";
        return false;
    }
    return true;
}

}  // namespace

void printSerialUsage(std::FILE *to) {
    std::fprintf(to,
                 "usage: vyn-terminal-sim serial --name NAME [options]\n"
                 "  --name NAME        the name the terminal reports to \"ATI\\r\"\n"
                 "  --delay-ms N       wait N ms after each request before replying\n"
                 "  --silent           read requests, never reply\n"
                 "  --fault F          no-ok | only-ok | split | garbage | nul\n"
                 "  --requests N       exit after N requests (default: until a signal)\n"
                 "Prints the PTY's path (e.g. /dev/pts/3), then 'ready', on stdout. A host\n"
                 "opens the path; the library takes it without \"/dev/\" (e.g. pts/3).\n");
}

// Returns 2 for a bad command line, 1 when the signal descriptor or the PTY cannot be set up, and
// 0 once serve returns.
int runSerialMode(int argc, char **argv) {
    SerialCommand cmd;
    std::string error;
    if (!parseSerialCommand(argc, argv, &cmd, &error)) {
        std::fprintf(stderr, "vyn-terminal-sim: serial: %s\n", error.c_str());
        printSerialUsage(stderr);
        return 2;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A signalfd only receives signals that are blocked. Left unblocked, SIGINT or SIGTERM would
    // take its default action and end the process before serve could return.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (stopFd < 0) {
        std::fprintf(stderr, "vyn-terminal-sim: serial: cannot wait for signals\n");
        return 1;
    }

    SerialSimulator sim(cmd.sim);
    if (!sim.open(&error)) {
        std::fprintf(stderr, "vyn-terminal-sim: serial: %s\n", error.c_str());
        close(stopFd);
        return 1;
    }
    std::printf("%s\nready\n", sim.path().c_str());
    // Standard output is fully buffered when it is a pipe, and serve may block for a long time.
    // Without the flush, a script waiting for "ready" would not see it.
    std::fflush(stdout);
    // Without --requests the count is still 0, which means no limit; a signal then makes stopFd
    // readable and ends the loop.
    sim.serve(stopFd, static_cast<std::size_t>(cmd.requests));
    close(stopFd);
    return 0;
}

}  // namespace termsim
