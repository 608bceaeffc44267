// vyn-terminal-sim ip: the command line of the simulated IP terminals.
#include <arpa/inet.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli_args.h"
#include "modes.h"
#include "testkit/ip_terminal.h"

namespace termsim {

// the simulators of the test kit
using namespace vyn::test;
namespace {

// "00:11:22:33:44:55", any number of bytes (also none: "").
bool parseMac(const std::string &text, std::vector<unsigned char> *out) {
    // Cleared first, so bytes given here replace a default MAC instead of extending it. After a
    // failure the vector holds the bytes read so far.
    out->clear();
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t colon = text.find(':', i);
        // Without a further colon the rest of the text is the last byte. "0a:ff" gives "0a" (10),
        // then "ff" (255), and the loop ends.
        const std::string byte = text.substr(i, colon == std::string::npos ? colon : colon - i);
        char *end = nullptr;
        const unsigned long v = std::strtoul(byte.c_str(), &end, 16);
        // The empty check refuses two colons in a row, and the length check refuses forms such as
        // "001".
        if (byte.empty() || byte.size() > 2 || *end != '\0' || v > 0xFF) return false;
        out->push_back(static_cast<unsigned char>(v));
        if (colon == std::string::npos) break;
        i = colon + 1;
        // A colon at the very end promises a byte that does not follow, so "00:" is refused.
        if (i == text.size()) return false;
    }
    return true;
}

// Puts a space before each byte but the first: 06 A0 comes out as "06 A0". The buffer holds
// exactly a space, two digits and the NUL.
std::string hex(const std::vector<unsigned char> &bytes) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        s += b;
    }
    return s;
}

// Collects what the command line says. The entries of counts and sources run parallel to
// sim.terminals until expandTerminals() replaces that list, after which the indexes no longer
// match.
struct IpCommand {
    IpSimOptions sim;
    std::string recordPath;
    long requests = 0;   // 0: until SIGINT or SIGTERM
    long spreadUs = -1;  // -1: 10 µs per terminal
    // Per --name: how many terminals it stands for, and over how many
    // consecutive source addresses (from its --from on) they answer.
    std::vector<long> counts, sources;
};

// A terminal given with --count N becomes N terminals NAME-1 ... NAME-N, each
// with its number in the last two MAC bytes, their sources cycling through
// the --sources addresses that follow --from.
bool expandTerminals(IpCommand *cmd, std::string *error) {
    std::vector<IpTerminal> out;
    for (std::size_t i = 0; i < cmd->sim.terminals.size(); ++i) {
        const IpTerminal &t = cmd->sim.terminals[i];
        // A plain terminal is taken over as it is; its source text is not parsed in this function.
        if (cmd->counts[i] == 1 && cmd->sources[i] == 1) {
            out.push_back(t);
            continue;
        }
        in_addr first{};
        if (inet_pton(AF_INET, t.source.c_str(), &first) != 1) {
            *error = "bad source address " + t.source;
            return false;
        }
        for (long k = 1; k <= cmd->counts[i]; ++k) {
            IpTerminal one = t;
            // With --sources but no --count above 1 there is a single terminal, and it keeps its
            // plain name.
            if (cmd->counts[i] > 1) one.name = t.name + "-" + std::to_string(k);
            // Terminal 300 (0x012C) gets 01 2C as its last two bytes. A MAC of fewer than two
            // bytes has no room for the number and stays as given.
            if (one.mac.size() >= 2) {
                one.mac[one.mac.size() - 2] = static_cast<unsigned char>(k >> 8);
                one.mac.back() = static_cast<unsigned char>(k);
            }
            in_addr a{};
            a.s_addr =
                htonl(ntohl(first.s_addr) + static_cast<std::uint32_t>((k - 1) % cmd->sources[i]));
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &a, text, sizeof text);
            one.source = text;
            out.push_back(one);
        }
    }
    // The default spread needs the expanded count, so the list is replaced first: one --name with
    // --count 1000 gives 10000 µs, not 10. A spread of 0 from the command line is kept.
    cmd->sim.terminals = std::move(out);
    const long spread =
        cmd->spreadUs >= 0 ? cmd->spreadUs : 10 * static_cast<long>(cmd->sim.terminals.size());
    cmd->sim.spread = std::chrono::microseconds(spread);
    return true;
}

// Reads the options from left to right, each terminal option changing the terminal of the last
// --name, and expands the terminals at the end. It returns false with a message in error at the
// first problem, with cmd then partly filled.
bool parseIpCommand(int argc, char **argv, IpCommand *cmd, std::string *error) {
    // Points into sim.terminals. Adding a terminal may move the vector's elements, so --name sets
    // this pointer again right after it adds one.
    IpTerminal *current = nullptr;
    for (int i = 0; i < argc; ++i) {
        const std::string opt = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option. A value that starts with "--" is taken like any other.
        auto value = [&](std::string *v) {
            if (i + 1 >= argc) {
                *error = opt + " needs a value";
                return false;
            }
            *v = argv[++i];
            return true;
        };
        auto terminal = [&]() {
            if (!current) *error = opt + " comes before the first --name";
            return current != nullptr;
        };
        std::string v;
        long n = 0;
        if (opt == "--name") {
            if (!value(&v)) return false;
            cmd->sim.terminals.emplace_back();
            // All three lists grow together, so back() of counts and sources belongs to the
            // current terminal.
            cmd->counts.push_back(1);
            cmd->sources.push_back(1);
            current = &cmd->sim.terminals.back();
            current->name = v;
            // Each terminal answers from an address and with a MAC of its own by
            // default; the MAC is locally administered (02:...) and numbers the
            // terminal, so no two of one simulator look like the same device.
            const std::size_t index = cmd->sim.terminals.size();
            current->source = "198.51.100." + std::to_string(9 + index);
            current->mac = {0x02,
                            0x00,
                            0x5e,
                            0x00,
                            static_cast<unsigned char>(index >> 8),
                            static_cast<unsigned char>(index & 0xff)};
        } else if (opt == "--listen") {
            if (!value(&cmd->sim.listenAddress)) return false;
        } else if (opt == "--port" || opt == "--reply-port") {
            if (!value(&v)) return false;
            // The range fits 16 bits, so the cast below loses nothing.
            if (!parseNumber(v, 1, 65535, &n)) {
                *error = "bad port " + v;
                return false;
            }
            (opt == "--port" ? cmd->sim.listenPort : cmd->sim.replyPort) =
                static_cast<std::uint16_t>(n);
        } else if (opt == "--spread-us") {
            if (!value(&v)) return false;
            // Negative values are refused, so -1 keeps its meaning of "not given".
            if (!parseNumber(v, 0, 10000000, &cmd->spreadUs)) {
                *error = "bad spread " + v;
                return false;
            }
        } else if (opt == "--hold-while-queued") {
            if (!value(&v)) return false;
            if (!parseNumber(v, 0, 1L << 30, &n)) {
                *error = "bad byte count " + v;
                return false;
            }
            cmd->sim.holdWhileQueuedBytes = static_cast<std::size_t>(n);
        } else if (opt == "--record") {
            if (!value(&cmd->recordPath)) return false;
        } else if (opt == "--requests") {
            if (!value(&v)) return false;
            // The lower limit of 1 keeps 0 free for running until a signal.
            if (!parseNumber(v, 1, 1000000, &cmd->requests)) {
                *error = "bad request count " + v;
                return false;
            }
        } else if (!terminal()) {
            // The options handled above work without a terminal. The ones below use current, so
            // the chain ends here while it is null; an unknown option before the first --name gets
            // this message too.
            return false;
        } else if (opt == "--from") {
            if (!value(&current->source)) return false;
        } else if (opt == "--network") {
            if (!value(&current->network)) return false;
            // Parsed only to check the text; the terminal keeps the string.
            in_addr a{};
            if (inet_pton(AF_INET, current->network.c_str(), &a) != 1) {
                *error = "bad network address " + current->network;
                return false;
            }
        } else if (opt == "--count" || opt == "--sources") {
            if (!value(&v)) return false;
            if (!parseNumber(v, 1, 100000, &n)) {
                *error = "bad " + opt.substr(2) + " " + v;
                return false;
            }
            (opt == "--count" ? cmd->counts : cmd->sources).back() = n;
        } else if (opt == "--mac") {
            if (!value(&v)) return false;
            if (v == "none") {
                // The MAC bytes stay in place and only the flag changes.
                current->sendMac = false;
            } else if (!parseMac(v, &current->mac)) {
                *error = "bad MAC " + v;
                return false;
            }
        } else if (opt == "--delay-ms") {
            if (!value(&v)) return false;
            if (!parseNumber(v, 0, 600000, &n)) {
                *error = "bad delay " + v;
                return false;
            }
            current->delay = std::chrono::milliseconds(n);
        } else if (opt == "--copies") {
            if (!value(&v)) return false;
            if (!parseNumber(v, 1, 1000, &n)) {
                *error = "bad copy count " + v;
                return false;
            }
            current->copies = static_cast<int>(n);
        } else if (opt == "--silent") {
            current->silent = true;
        } else if (opt == "--no-nul") {
            current->nameWithNul = false;
        } else if (opt == "--oversize-name") {
            // Replaces the name given with --name, so a --name is still needed before this option.
            current->name.assign(248, 'N');
            current->nameWithNul = false;
        } else if (opt == "--fault") {
            if (!value(&v)) return false;
            if (!parseIpFault(v, &current->fault)) {
                *error = "unknown fault " + v;
                return false;
            }
        } else {
            *error = "unknown option " + opt;
            return false;
        }
    }
    if (cmd->sim.terminals.empty()) {
        *error = "no terminal given (--name)";
        return false;
    }
    // Expansion waits until all options are read, because --count, --sources, --from and --mac may
    // follow --name in any order.
    return expandTerminals(cmd, error);
}

}  // namespace

void printIpUsage(std::FILE *to) {
    std::fprintf(to,
                 "usage: vyn-terminal-sim ip [general options] --name NAME [terminal options] "
                 "[--name NAME ...]\n"
                 "General options:\n"
                 "  --listen ADDR      address to listen on (default 0.0.0.0)\n"
                 "  --port N           request port (default 65004)\n"
                 "  --reply-port N     port the replies go to (default 65003)\n"
                 "  --record FILE      append every request received as 'ADDR:PORT HEX...'\n"
                 "  --requests N       exit after answering N requests (default: until a signal)\n"
                 "  --spread-us N      spread the answers to a request evenly over N us after it\n"
                 "                     (default: 10 us per terminal, 1000 terminals over 10 ms)\n"
                 "  --hold-while-queued B  hold each answer back while the reply port's sockets\n"
                 "                     here hold B bytes or more (a busy test machine)\n"
                 "Terminal options (apply to the last --name):\n"
                 "  --from ADDR        reply source address (default 198.51.100.10, .11, ...)\n"
                 "  --network BCAST    answer only requests sent to this broadcast address\n"
                 "  --count N          N such terminals, named NAME-1 ... NAME-N, their number\n"
                 "                     in the last two MAC bytes\n"
                 "  --sources K        those N answer from K addresses, ADDR and the K-1 after it\n"
                 "  --mac XX:XX:...    MAC bytes, any number of them; 'none' sends no MAC element\n"
                 "                     (default 02:00:5e:00:00:01, :02, ... by terminal)\n"
                 "  --delay-ms N       wait N ms after the request before replying\n"
                 "  --copies N         send the reply N times\n"
                 "  --silent           receive requests, never reply\n"
                 "  --no-nul           send the name without its terminating NUL\n"
                 "  --oversize-name    a name element of 248 bytes\n"
                 "  --fault F          wrong-length | short-length | empty | wrong-marker |\n"
                 "                     wrong-root | nested | no-name | truncated\n"
                 "Prints 'ready' on stdout once every socket is bound.\n");
}

// Parses the options, opens the record file, starts the simulator and then waits for a signal or
// the wanted number of requests. Returns 2 for a bad command line, 1 when the file or the
// simulator cannot be opened or started, and 0 after a normal stop.
int runIpMode(int argc, char **argv) {
    IpCommand cmd;
    std::string error;
    if (!parseIpCommand(argc, argv, &cmd, &error)) {
        std::fprintf(stderr, "vyn-terminal-sim: ip: %s\n", error.c_str());
        printIpUsage(stderr);
        return 2;
    }
    std::FILE *record = nullptr;
    if (!cmd.recordPath.empty()) {
        // Append mode keeps the lines of earlier runs, and "e" sets close-on-exec.
        record = std::fopen(cmd.recordPath.c_str(), "ae");
        if (!record) {
            std::fprintf(stderr, "vyn-terminal-sim: ip: %s: %s\n", cmd.recordPath.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }

    // Signals are taken by this thread only; the simulator's thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocking also keeps the signals pending for sigtimedwait() below; unblocked, their default
    // action would end the process before stop() and the closing of the record file.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    IpSimulator sim(cmd.sim);
    if (record) {
        // Set before start(), so that the first request is recorded too. The flush after each line
        // lets another process read it while the simulator still runs.
        sim.setOnRequest([record](const ReceivedRequest &r) {
            std::fprintf(record, "%s:%u %s\n", r.from.c_str(), r.fromPort, hex(r.bytes).c_str());
            std::fflush(record);
        });
    }
    if (!sim.start(&error)) {
        std::fprintf(stderr, "vyn-terminal-sim: ip: %s\n", error.c_str());
        if (record) std::fclose(record);
        return 1;
    }
    std::printf("ready\n");
    // Stdout is fully buffered when it is a pipe, so without the flush a waiting script would not
    // see the line.
    std::fflush(stdout);

    // sigtimedwait() returns after at most 50 ms without a signal, so the request count is checked
    // about twenty times a second while a signal ends the wait at once.
    const timespec tick{0, 50 * 1000 * 1000};
    for (;;) {
        const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) break;
        // With no --requests the first condition is false, and only a signal ends the loop. The
        // zero timeout makes this a check, not a second wait.
        if (cmd.requests > 0 && sim.waitForAnswered(static_cast<std::size_t>(cmd.requests),
                                                    std::chrono::milliseconds(0)))
            break;
    }
    // The simulator is stopped before the file is closed, because the request callback writes to
    // it.
    sim.stop();
    if (record) std::fclose(record);
    return 0;
}

}  // namespace termsim
