// vyn-demo: the whole system on any Linux machine, touching none of it.
//
// Started as
//   unshare -rnm tests/support/sandbox.sh umockdev-wrapper vyn-demo
// (tools/demo/run-demo.sh does this), it refuses to run anywhere but in that
// sandbox. The terminals are one use of vyn-testbed: three IP terminals, two
// USB terminals (one with a udev alias) and all 32 RS232 ports (two
// answering). vyn-demo runs itself again inside it (--in-testbed), where it
// runs vyn-discover: all, activate, activated, all again with the mark. Exit
// 0 when every step did what it should.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/child_process.h"
#include "testkit/sandbox_guard.h"

using namespace vyn::test;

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
void requireSandbox(bool inTestbed) {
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
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) != 0 || !res || !pw.pw_dir)
        refuse("no home directory in the user database");
    // vyn-testbed's home is an overlay of the one it starts in, with the
    // activated terminal's folder a tmpfs of its own
    const std::string activated = std::string(pw.pw_dir) + "/.QuenduroMarquetile";
    struct stat home {
    }, folder{};
    const bool homeTmpfs = statfs(pw.pw_dir, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    const bool folderOwn = inTestbed && statfs(activated.c_str(), &fs) == 0 &&
                           fs.f_type == TMPFS_MAGIC && stat(pw.pw_dir, &home) == 0 &&
                           stat(activated.c_str(), &folder) == 0 && home.st_dev != folder.st_dev;
    if (!homeTmpfs && !folderOwn) refuse("the home directory is not a private tmpfs");
    if (statfs("/tmp", &fs) != 0 || fs.f_type != TMPFS_MAGIC) refuse("/tmp is not a private tmpfs");
    // vyn-testbed adds the rest; before it, the demo only makes its working folder
    if (!inTestbed) return;
    // vyn-testbed writes the alias rule there: in an overlay mounted on /etc itself
    if (!vyn::test::inPrivateEtc("/etc/udev/rules.d"))
        refuse("/etc/udev/rules.d is not in a private /etc");
    const char *pre = std::getenv("LD_PRELOAD");
    if (!pre || !std::strstr(pre, "libumockdev-preload") || !std::getenv("UMOCKDEV_DIR"))
        refuse("the umockdev testbed is not in front");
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
    std::string testbed;
    bool inTestbed = false;
};

Args parseArgs(int argc, char **argv) {
    Args a;
    std::string here = selfDir();
    a.discover = here + "/../vyn-discover/vyn-discover";
    a.testbed = here + "/../testbed/vyn-testbed";
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        if (s == "--discover" && i + 1 < argc)
            a.discover = argv[++i];
        else if (s == "--testbed" && i + 1 < argc)
            a.testbed = argv[++i];
        else if (s == "--in-testbed")
            a.inTestbed = true;
        else if (s == "--help") {
            std::printf("usage: vyn-demo [--discover PATH] [--testbed PATH]\n");
            std::exit(0);
        } else {
            std::fprintf(stderr, "vyn-demo: unknown argument %s\n", s.c_str());
            std::exit(2);
        }
    }
    return a;
}

// Runs vyn-discover with its output shown; true when it exits with `expect`.
bool step(const Args &a, const std::vector<std::string> &args, int expect = 0) {
    std::string shown = "vyn-discover";
    for (const auto &s : args) shown += " " + s;
    heading(shown);
    std::vector<std::string> argv{a.discover};
    argv.insert(argv.end(), args.begin(), args.end());
    int rc = runInherit(argv, std::chrono::seconds(30));
    if (rc != expect) {
        std::fprintf(stderr, "vyn-demo: '%s' exited with %d, expected %d\n", shown.c_str(), rc,
                     expect);
        return false;
    }
    return true;
}

// The demo's terminals, as a host developer would describe theirs: two USB
// terminals, one of a default authorized pair with a udev alias, one whose
// pair the host authorizes on the command line.
const std::vector<std::string> kTerminals{
    "--ip",    "Lobby-IP-10,from=198.51.100.10,mac=02:00:5e:00:00:0a",
    "--ip",    "Lobby-IP-11,from=198.51.100.11,mac=02:00:5e:00:00:0b",
    "--ip",    "Lobby-IP-12,from=198.51.100.12,mac=02:00:5e:00:00:0c",
    "--usb",   "ffe1:0001:ttyACM0,alias=posterm,name=Kiosk-USB-1",
    "--usb",   "04ab:0c1d:ttyUSB0,name=Kiosk-USB-2",
    "--rs232", "ttyS1,name=Till-RS232-1",
    "--rs232", "ttyS4,name=Till-RS232-4"};

// Outside: vyn-testbed with the terminals, running this program again inside.
int runTestbed(const Args &a) {
    // vyn-testbed overlays the working directory: a fresh one in the private /tmp
    char dirTemplate[] = "/tmp/vyn-demo.XXXXXX";
    if (!mkdtemp(dirTemplate)) throw std::runtime_error("mkdtemp failed");
    // vyn-testbed puts the preload in front of the command itself, with its own testbed
    unsetenv("LD_PRELOAD");
    std::vector<std::string> argv{a.testbed};
    argv.insert(argv.end(), kTerminals.begin(), kTerminals.end());
    std::string shown = "vyn-testbed";
    for (std::size_t i = 0; i < kTerminals.size(); i += 2)
        shown += "\n    " + kTerminals[i] + " " + kTerminals[i + 1];
    shown += "\n    -- vyn-demo --in-testbed";
    argv.insert(argv.end(),
                {"--", selfDir() + "/vyn-demo", "--in-testbed", "--discover", a.discover});
    heading(shown);
    return runInherit(argv, std::chrono::seconds(120), dirTemplate);
}

// Inside: what a host sees of the terminals.
int demo(const Args &a) {
    say("vyn-demo: a private network with 3 IP terminals (198.51.100.10-12), a umockdev testbed");
    say("with 2 USB terminals (ttyACM0 with the udev alias posterm, ttyUSB0 of pair 04ab:0c1d)");
    say("and /dev/ttyS0..31 with terminals on ttyS1 and ttyS4; home, /tmp, /etc and the working");
    say("directory are private.");

    bool ok = step(a, {"--authorize", "04ab:0c1d", "all"}) &&
              step(a, {"activate", "rs232", "/dev/ttyS4"}) && step(a, {"activated"}) &&
              step(a, {"--authorize", "04ab:0c1d", "all"});
    if (!ok) return 1;

    // What a program sees: every terminal, and the activated one marked.
    RunResult r = runCapture({a.discover, "--json", "--authorize", "04ab:0c1d", "all"},
                             std::chrono::seconds(30));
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
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Args a = parseArgs(argc, argv);
    requireSandbox(a.inTestbed);
    for (const auto &[path, what] :
         {std::pair{a.discover, "--discover"}, std::pair{a.testbed, "--testbed"}}) {
        if ((a.inTestbed && path == a.testbed) || access(path.c_str(), X_OK) == 0) continue;
        std::fprintf(stderr, "vyn-demo: no program at %s (build it, or give %s)\n", path.c_str(),
                     what);
        return 2;
    }
    try {
        return a.inTestbed ? demo(a) : runTestbed(a);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vyn-demo: %s\n", e.what());
        return 1;
    }
}
