// vyn-demo: the whole system on any Linux machine, touching none of it.
//
// Started as
//   unshare -rnm tests/support/sandbox.sh umockdev-wrapper vyn-demo
// (tools/demo/run-demo.sh does this), it refuses to run anywhere but in that
// sandbox: private network, /tmp, home and /etc, and the umockdev preload.
// It then builds a umockdev testbed with two USB terminals (one with a udev
// alias rule and the properties file naming it) and all 32 RS232 ports (two
// answering), plays the serial terminals on the PTY masters, starts three IP
// terminals on the sandbox's network, and runs vyn-discover: all, activate,
// activated, all again with the mark. Exit 0 when every step did what it
// should.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/magic.h>
#include <pwd.h>
#include <signal.h>
#include <sys/statfs.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "sim_terminals.h"

using namespace vyn::demo;

namespace {

[[noreturn]] void refuse(const std::string &why) {
    std::fprintf(stderr,
                 "vyn-demo: refusing to run outside the sandbox: %s\n"
                 "start it with tools/demo/run-demo.sh\n",
                 why.c_str());
    std::exit(2);
}

// Nothing of the machine may be reached: only the sandbox's addresses, a
// private home and /tmp, and umockdev in front of /dev and /sys.
void requireSandbox() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) refuse("cannot list the network interfaces");
    std::unique_ptr<ifaddrs, void (*)(ifaddrs *)> guard(list, freeifaddrs);
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        uint32_t a = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
        bool ok = (a >> 24) == 127 || (a >> 8) == 0xc63364 /* 198.51.100/24 */ ||
                  (a >> 8) == 0xcb0071 /* 203.0.113/24 */;
        if (!ok) refuse(std::string("interface ") + i->ifa_name + " is on a real network");
    }
    passwd pw{}, *res = nullptr;
    char buf[4096];
    struct statfs fs {};
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) != 0 || !res || !pw.pw_dir ||
        statfs(pw.pw_dir, &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        refuse("the home directory is not a private tmpfs");
    if (statfs("/tmp", &fs) != 0 || fs.f_type != TMPFS_MAGIC) refuse("/tmp is not a private tmpfs");
    // the demo writes its alias rule there
    if (statfs("/etc/udev/rules.d", &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        refuse("/etc/udev/rules.d is not a private tmpfs");
    const char *pre = std::getenv("LD_PRELOAD");
    if (!pre || !std::strstr(pre, "libumockdev-preload"))
        refuse("umockdev-wrapper is not in front");
}

struct TestbedPtr {
    UMockdevTestbed *tb = nullptr;
    ~TestbedPtr() {
        if (tb) g_object_unref(tb);
    }
};

void add(UMockdevTestbed *tb, const std::string &description) {
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(tb, description.c_str(), &error)) {
        std::string why = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        throw std::runtime_error("testbed: " + why);
    }
}

void addUsb(UMockdevTestbed *tb, int bus, const char *vid, const char *pid, const std::string &node,
            const std::string &alias, int minor) {
    std::string dev = "/devices/pci0000:00/usb1/1-" + std::to_string(bus);
    std::string iface = dev + "/1-" + std::to_string(bus) + ":1.0";
    std::string d = "P: " + dev + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=" + vid +
                    "\nA: idProduct=" + pid + "\n\nP: " + iface +
                    "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\nP: " + iface + "/tty/" + node +
                    "\nN: " + node + "\n" + (alias.empty() ? "" : "S: " + alias + "\n") +
                    "E: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + node +
                    "\nA: dev=166:" + std::to_string(minor) + "\n";
    add(tb, d);
}

int master(UMockdevTestbed *tb, const std::string &node) {
    int fd = umockdev_testbed_get_dev_fd(tb, ("/dev/" + node).c_str());
    if (fd < 0) throw std::runtime_error("no PTY for /dev/" + node);
    return fd;
}

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream f(path);
    f << text;
    if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

std::string dirOf(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string selfDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw std::runtime_error("cannot find my own path");
    return dirOf(std::string(buf, static_cast<std::size_t>(n)));
}

void heading(const std::string &text) {
    if (isatty(STDOUT_FILENO))
        std::printf("\n\033[1m$ %s\033[0m\n", text.c_str());
    else
        std::printf("\n$ %s\n", text.c_str());
    std::fflush(stdout);
}

void say(const std::string &text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

struct Args {
    std::string discover;
    std::string terminalSim;
};

Args parseArgs(int argc, char **argv) {
    Args a;
    std::string here = selfDir();
    a.discover = here + "/../vyn-discover/vyn-discover";
    a.terminalSim = here + "/../terminal-sim/vyn-terminal-sim";
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        if (s == "--discover" && i + 1 < argc)
            a.discover = argv[++i];
        else if (s == "--terminal-sim" && i + 1 < argc)
            a.terminalSim = argv[++i];
        else if (s == "--help") {
            std::printf("usage: vyn-demo [--discover PATH] [--terminal-sim PATH]\n");
            std::exit(0);
        } else {
            std::fprintf(stderr, "vyn-demo: unknown argument %s\n", s.c_str());
            std::exit(2);
        }
    }
    return a;
}

// Runs vyn-discover with its output shown; true when it exits with `expect`.
bool step(const Args &a, const std::vector<std::string> &args, const std::string &cwd,
          int expect = 0) {
    std::string shown = "vyn-discover";
    for (const auto &s : args) shown += " " + s;
    heading(shown);
    std::vector<std::string> argv{a.discover};
    argv.insert(argv.end(), args.begin(), args.end());
    int rc = runInherit(argv, std::chrono::seconds(30), cwd);
    if (rc != expect) {
        std::fprintf(stderr, "vyn-demo: '%s' exited with %d, expected %d\n", shown.c_str(), rc,
                     expect);
        return false;
    }
    return true;
}

int demo(const Args &a) {
    TestbedPtr tb;
    tb.tb = umockdev_testbed_new();
    if (!tb.tb || !std::getenv("UMOCKDEV_DIR")) throw std::runtime_error("no umockdev testbed");

    // Two USB terminals: one of a default authorized pair with a udev alias,
    // one whose pair the host authorizes on the command line.
    addUsb(tb.tb, 1, "ffe1", "0001", "ttyACM0", "posterm", 0);
    addUsb(tb.tb, 2, "04AB", "0C1D", "ttyUSB0", "", 1);
    for (int i = 0; i < 32; ++i) {
        std::string node = "ttyS" + std::to_string(i);
        add(tb.tb, "P: /devices/platform/serial8250/tty/" + node + "\nN: " + node +
                       "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + node +
                       "\nA: dev=4:" + std::to_string(64 + i) + "\n");
    }

    // The host's working directory: the properties file names the rule file.
    char dirTemplate[] = "/tmp/vyn-demo.XXXXXX";
    if (!mkdtemp(dirTemplate)) throw std::runtime_error("mkdtemp failed");
    const std::string work = dirTemplate;
    writeFile(work + "/vynutilities.properties", "udevRuleFile=99-vyn-demo.rules\n");
    writeFile("/etc/udev/rules.d/99-vyn-demo.rules",
              "# the demo's kiosk terminal gets a stable name\n"
              "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"ffe1\", ATTRS{idProduct}==\"0001\", "
              "SYMLINK+=\"posterm\"\n");

    SerialTerminals serial({{master(tb.tb, "ttyACM0"), "Kiosk-USB-1"},
                            {master(tb.tb, "ttyUSB0"), "Kiosk-USB-2"},
                            {master(tb.tb, "ttyS1"), "Till-RS232-1"},
                            {master(tb.tb, "ttyS4"), "Till-RS232-4"}});
    // Three IP terminals, played by the simulator tool.
    const struct {
        const char *name, *address, *mac;
    } ipTerminals[] = {{"Lobby-IP-10", "198.51.100.10", "02:00:5e:00:00:0a"},
                       {"Lobby-IP-11", "198.51.100.11", "02:00:5e:00:00:0b"},
                       {"Lobby-IP-12", "198.51.100.12", "02:00:5e:00:00:0c"}};
    std::vector<std::string> simArgs{a.terminalSim, "ip"};
    for (const auto &t : ipTerminals)
        simArgs.insert(simArgs.end(), {"--name", t.name, "--from", t.address, "--mac", t.mac});
    Child ipSim(simArgs);
    std::string ready;
    if (!ipSim.readLine(ready, std::chrono::seconds(10)) || ready != "ready")
        throw std::runtime_error("vyn-terminal-sim ip did not start: " + ipSim.err());

    say("vyn-demo: a private network with 3 IP terminals (vyn-terminal-sim, 198.51.100.10-12),");
    say("a umockdev testbed with 2 USB terminals (ttyACM0 with the udev alias posterm, ttyUSB0");
    say("of pair 04ab:0c1d) and /dev/ttyS0..31 with terminals on ttyS1 and ttyS4;");
    say("home, /tmp and /etc are private.");

    bool ok = step(a, {"--authorize", "04ab:0c1d", "all"}, work) &&
              step(a, {"activate", "rs232", "/dev/ttyS4"}, work) && step(a, {"activated"}, work) &&
              step(a, {"--authorize", "04ab:0c1d", "all"}, work);
    if (!ok) return 1;

    // What a program sees: every terminal, and the activated one marked.
    RunResult r = runCapture({a.discover, "--json", "--authorize", "04ab:0c1d", "all"},
                             std::chrono::seconds(30), work);
    if (r.exitCode != 0) {
        std::fprintf(stderr, "vyn-demo: the JSON search exited with %d: %s\n", r.exitCode,
                     r.err.c_str());
        return 1;
    }
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    int ipCount = 0, usbCount = 0, rsCount = 0, marked = 0;
    std::string markedName;
    bool aliasSeen = false;
    if (j.is_object() && j["results"].is_array()) {
        for (const auto &t : j["results"]) {
            std::string tr = t.value("transport", "");
            ipCount += tr == "ip";
            usbCount += tr == "usb";
            rsCount += tr == "rs232";
            if (tr == "usb" && t.value("alias", "") == "posterm") aliasSeen = true;
            if (t.value("activated", false)) {
                ++marked;
                markedName = t.value("name", "");
            }
        }
    }
    heading("check");
    std::printf("found %d ip, %d usb, %d rs232; alias posterm %s; marked: %d (%s)\n", ipCount,
                usbCount, rsCount, aliasSeen ? "seen" : "missing", marked, markedName.c_str());
    if (ipCount != 3 || usbCount != 2 || rsCount != 2 || !aliasSeen || marked != 1 ||
        markedName != "Till-RS232-4") {
        std::fprintf(stderr,
                     "vyn-demo: FAILED: expected 3 ip, 2 usb with the alias, 2 rs232 and "
                     "Till-RS232-4 marked\n");
        return 1;
    }
    std::printf("vyn-demo: OK\n");
    ipSim.signal(SIGTERM);
    ipSim.wait(std::chrono::seconds(5));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    requireSandbox();
    Args a = parseArgs(argc, argv);
    for (const auto &[path, what] :
         {std::pair{a.discover, "--discover"}, std::pair{a.terminalSim, "--terminal-sim"}}) {
        if (access(path.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "vyn-demo: no program at %s (build it, or give %s)\n",
                         path.c_str(), what);
            return 2;
        }
    }
    try {
        return demo(a);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vyn-demo: %s\n", e.what());
        return 1;
    }
}
