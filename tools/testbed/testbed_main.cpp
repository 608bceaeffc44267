// vyn-testbed: runs a host's command against simulated terminals, on any
// Linux machine, touching none of it.
//
//   vyn-testbed --ip 3 --usb 04ab:0c1d:ttyACM0,alias=posterm --rs232 ttyS1 -- python3 host.py
//
// It enters namespaces of its own (user, mount, network; this works inside
// another such sandbox too), mounts private /tmp, home and /etc and an
// overlay over the working directory, builds the private network and a
// umockdev testbed with the USB terminals and all 32 RS232 ports, plays the
// terminals, checks the result with the test suite's own sandbox guard, and
// runs the command under the umockdev preload. Its exit status is the
// command's (128 + n when signal n ended it); 2 for a set-up that failed.
#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testbed_config.h"
#include "testkit/child_process.h"
#include "testkit/files.h"
#include "testkit/sandbox_guard.h"
#include "testkit/serial_terminal.h"
#include "testkit/spawn.h"
#include "testkit/testbed.h"

using namespace vyn::testbed;
using vyn::test::writeFile;

namespace {

struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string errnoText(const std::string &what) { return what + ": " + std::strerror(errno); }

void makeDirs(const std::string &path, mode_t mode = 0755) {
    for (std::size_t at = 1; at != std::string::npos;) {
        at = path.find('/', at + 1);
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            throw SetupError(errnoText("cannot create " + part));
    }
}

void mountOrFail(const char *source, const std::string &target, const char *type,
                 unsigned long flags, const std::string &data) {
    if (mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
        throw SetupError(errnoText(std::string("cannot mount ") + type + " on " + target));
}

bool under(const std::string &path, const std::string &dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

std::string selfDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw SetupError("cannot find my own path");
    std::string self(buf, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/'));
}

std::string findProgram(const std::vector<std::string> &candidates) {
    for (const auto &c : candidates)
        if (access(c.c_str(), X_OK) == 0) return c;
    return "";
}

// User, mount and network namespaces of our own, the caller mapped to root.
void enterNamespaces() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
        throw SetupError(errnoText("user namespaces are not available here (unshare)") +
                         "\nvyn-testbed needs unprivileged user namespaces: on Debian "
                         "'sysctl kernel.unprivileged_userns_clone=1' and a nonzero "
                         "user.max_user_namespaces; in a container, one that allows them");
    }
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
    writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
    // nothing mounted here may reach the mounts outside
    mountOrFail(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, "");
}

// True when path is an overlay mount whose upper layer is on a tmpfs.
bool isPrivateOverlay(const std::string &path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, upper;
    while (std::getline(in, line)) {
        // id parent dev root mountpoint options [tags] - type source superoptions
        std::vector<std::string> f;
        for (std::size_t at = 0; at < line.size();) {
            std::size_t end = line.find(' ', at);
            if (end == std::string::npos) end = line.size();
            f.push_back(line.substr(at, end - at));
            at = end + 1;
        }
        std::size_t dash = 0;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (f.size() < 5 || dash + 3 >= f.size() || f[4] != path) continue;
        upper.clear();  // the last mount on the path is the one in sight
        if (f[dash + 1] != "overlay") continue;
        std::size_t at = f[dash + 3].find("upperdir=");
        if (at == std::string::npos) continue;
        upper = f[dash + 3].substr(at + 9);
        upper = upper.substr(0, upper.find(','));
    }
    struct statfs fs {};
    return !upper.empty() && upper.find('\\') == std::string::npos &&
           statfs(upper.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// Private /tmp, /etc (an overlay), /etc/udev/rules.d, home, and an overlay
// over the working directory so that nothing written there reaches the real one.
void privateFiles(const std::string &cwd) {
    int cwdFd = open(cwd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (cwdFd < 0) throw SetupError(errnoText("cannot open the working directory " + cwd));
    const bool etcPrivate = isPrivateOverlay("/etc");
    mountOrFail("tmpfs", "/tmp", "tmpfs", 0, "mode=1777");
    const std::string scratch = "/tmp/.vyn-testbed";
    for (const char *d : {"", "/etc-up", "/etc-work", "/cwd-up", "/cwd-work"})
        makeDirs(scratch + d, 0700);
    const std::string etcLayers =
        "lowerdir=/etc,upperdir=" + scratch + "/etc-up,workdir=" + scratch + "/etc-work";
    if (mount("overlay", "/etc", "overlay", 0, etcLayers.c_str()) != 0) {
        // Inside another sandbox /etc is already an overlay made in a user
        // namespace of its own, which the kernel does not take as a lower
        // layer here; one whose writes go to a tmpfs is private enough.
        if (!etcPrivate) throw SetupError(errnoText("cannot mount overlay on /etc"));
    }
    makeDirs("/etc/udev/rules.d");
    mountOrFail("tmpfs", "/etc/udev/rules.d", "tmpfs", 0, "");

    passwd *pw = getpwuid(getuid());  // uid 0 now: the home the library will use
    if (!pw || !pw->pw_dir || !*pw->pw_dir)
        throw SetupError("no home directory for uid " + std::to_string(getuid()));
    const std::string home = pw->pw_dir;
    if (home != "/") {
        makeDirs(home, 0700);
        mountOrFail("tmpfs", home, "tmpfs", 0, "mode=0700");
    }
    setenv("HOME", home.c_str(), 1);

    if (cwd != "/" && !under(cwd, "/proc") && !under(cwd, "/sys") && !under(cwd, "/dev")) {
        // The working directory is reached through the descriptor: /tmp or the
        // home above may hide its path by now.
        makeDirs(cwd);
        const std::string layers = "lowerdir=/proc/self/fd/" + std::to_string(cwdFd) +
                                   ",upperdir=" + scratch + "/cwd-up,workdir=" + scratch +
                                   "/cwd-work";
        if (mount("overlay", cwd.c_str(), "overlay", 0, layers.c_str()) != 0)
            throw SetupError(
                errnoText("cannot mount an overlay over the working directory " + cwd) +
                " (start vyn-testbed in a directory on a plain file system)");
    }
    close(cwdFd);
    if (chdir(cwd.c_str()) != 0) throw SetupError(errnoText("cannot enter " + cwd));
}

void privateNetwork(std::size_t ipTerminals) {
    std::string ip = findProgram({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    if (ip.empty()) throw SetupError("the ip program (iproute2) is missing");
    std::string batch =
        "link set lo up\n"
        "link add v0 type veth peer name v1\n"
        "addr add 198.51.100.1/24 broadcast 198.51.100.255 dev v0\n"
        "link set v0 up\nlink set v1 up\n";
    // each simulated terminal answers from an address of its own on lo
    for (std::size_t i = 0; i < std::max<std::size_t>(ipTerminals, 1); ++i)
        batch += "addr add 198.51.100." + std::to_string(10 + i) + "/32 dev lo\n";
    writeFile("/tmp/.vyn-testbed/net.batch", batch);
    auto r = vyn::test::runCapture({ip, "-batch", "/tmp/.vyn-testbed/net.batch"});
    if (r.exitCode != 0) throw SetupError("cannot build the private network: " + r.err);
}

std::string macOf(std::size_t index) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:5e:00:%02zx:%02zx", (index >> 8) & 0xff, index & 0xff);
    return mac;
}

std::unique_ptr<vyn::test::Child> startIpTerminals(const Config &config, const std::string &sim) {
    if (config.ip.empty()) return nullptr;
    std::vector<std::string> args{sim, "ip"};
    for (std::size_t i = 0; i < config.ip.size(); ++i) {
        const auto &t = config.ip[i];
        args.insert(args.end(), {"--name", t.name, "--from",
                                 t.from.empty() ? "198.51.100." + std::to_string(10 + i) : t.from,
                                 "--mac", t.mac.empty() ? macOf(i + 10) : t.mac});
        if (!t.delayMs.empty()) args.insert(args.end(), {"--delay-ms", t.delayMs});
        if (!t.fault.empty()) args.insert(args.end(), {"--fault", t.fault});
        if (t.silent) args.push_back("--silent");
    }
    auto child = std::make_unique<vyn::test::Child>(args);
    std::string ready;
    if (!child->readLine(ready, std::chrono::seconds(20)) || ready != "ready")
        throw SetupError("the IP terminals did not start: " + child->err());
    return child;
}

std::string ruleLines(const Config &config) {
    std::string rules = "# vyn-testbed: the aliases of its USB terminals\n";
    for (const auto &u : config.usb) {
        if (u.alias.empty()) continue;
        std::string v = u.vendor, p = u.product;
        for (auto *s : {&v, &p})
            for (char &c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        rules += "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + v + "\", ATTRS{idProduct}==\"" + p +
                 "\", SYMLINK+=\"" + u.alias + "\"\n";
    }
    return rules;
}

void summary(const Config &config) {
    std::fprintf(stderr, "vyn-testbed: %zu IP terminal(s)", config.ip.size());
    for (std::size_t i = 0; i < config.ip.size(); ++i)
        std::fprintf(stderr, "%s%s", i ? ", " : " (", config.ip[i].name.c_str());
    std::fprintf(stderr, "%s; %zu USB", config.ip.empty() ? "" : ")", config.usb.size());
    for (const auto &u : config.usb)
        std::fprintf(stderr, " %s:%s:%s%s%s", u.vendor.c_str(), u.product.c_str(), u.port.c_str(),
                     u.alias.empty() ? "" : " alias ", u.alias.c_str());
    std::fprintf(stderr, "; RS232 on");
    for (const auto &r : config.rs232) std::fprintf(stderr, " ttyS%d", r.port);
    std::fprintf(stderr, "%s (of ttyS0..31)\n", config.rs232.empty() ? " none" : "");
}

int runCommand(const std::vector<std::string> &command) {
    vyn::test::SpawnOptions options;
    options.inputFromNull = false;
    options.searchPath = true;
    int error = 0;
    const pid_t pid = vyn::test::spawnProcess(command, options, &error);
    if (pid < 0) {
        std::fprintf(stderr, "vyn-testbed: cannot run %s: %s\n", command[0].c_str(),
                     std::strerror(error));
        return 127;
    }
    // the command takes the terminal's signals; we wait for it to end
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    const int rc = vyn::test::waitExit(pid);
    return rc < 0 ? 2 : rc;
}

int run(const Config &config) {
    const std::string here = selfDir();
    const std::string sim =
        findProgram({here + "/vyn-terminal-sim", here + "/../terminal-sim/vyn-terminal-sim"});
    if (sim.empty() && !config.ip.empty())
        throw SetupError("vyn-terminal-sim is not next to vyn-testbed (" + here + ")");
    char cwdBuf[4096];
    if (!getcwd(cwdBuf, sizeof cwdBuf)) throw SetupError(errnoText("getcwd"));
    std::string cwd = cwdBuf;
    std::string activated;
    if (!config.activatedFile.empty()) {
        std::ifstream in(config.activatedFile, std::ios::binary);
        if (!in) throw SetupError("cannot read " + config.activatedFile);
        activated.assign(std::istreambuf_iterator<char>(in), {});
    }

    enterNamespaces();
    privateFiles(cwd);
    privateNetwork(config.ip.size());
    auto ipSim = startIpTerminals(config, sim);

    // The preload is named before the testbed exists: the guard of the
    // testbed checks it, and the command inherits it.
    std::string preload = "libumockdev-preload.so.0";
    if (const char *old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    vyn::test::Testbed tb;
    for (const auto &u : config.usb) tb.addUsbSerial({u.vendor, u.product, u.port, u.alias});
    tb.addRs232Ports();
    std::vector<vyn::test::SerialPort> serial;
    for (const auto &u : config.usb) serial.push_back({tb.masterFd(u.port), {.name = u.name}});
    for (const auto &r : config.rs232)
        serial.push_back({tb.masterFd("ttyS" + std::to_string(r.port)), {.name = r.name}});
    std::optional<vyn::test::SerialTerminals> terminals;
    if (!serial.empty()) terminals.emplace(serial);

    bool aliases = false;
    for (const auto &u : config.usb) aliases = aliases || !u.alias.empty();
    if (aliases) {
        writeFile("/etc/udev/rules.d/99-vyn-testbed.rules", ruleLines(config));
        writeFile(cwd + "/vynutilities.properties", "udevRuleFile=99-vyn-testbed.rules\n");
    }
    if (!config.activatedFile.empty()) {
        std::string dir = std::string(std::getenv("HOME")) + "/.QuenduroMarquetile";
        makeDirs(dir);
        writeFile(dir + "/MarquetileLinux.txt", activated);
    }

    vyn::test::requireSandbox();
    vyn::test::requireTestbed();
    if (!config.quiet) summary(config);
    int rc = runCommand(config.command);
    terminals.reset();
    if (ipSim) {
        ipSim->signal(SIGTERM);
        ipSim->wait(std::chrono::seconds(5));
    }
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        printUsage();
        return 0;
    }
    Config config;
    std::string error;
    if (!parseCommandLine(argc, argv, config, &error)) {
        std::fprintf(stderr, "vyn-testbed: %s\n", error.c_str());
        printUsage();
        return 2;
    }
    try {
        return run(config);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vyn-testbed: %s\n", e.what());
        return 2;
    }
}
