// vyn-testbed: runs a host's command against simulated terminals, on any
// Linux machine, touching none of it.
//
//   vyn-testbed --ip 3 --usb 04ab:0c1d:ttyACM0,alias=posterm --rs232 ttyS1 -- python3 host.py
//
// It enters namespaces of its own (user, mount, network, PID, IPC; this works
// inside another such sandbox too), makes the machine's mounts read-only,
// builds the private folders, /dev and network with the project's shared
// sandbox script, adds a umockdev testbed with the USB terminals and all 32
// RS232 ports, plays the terminals, checks the result with the test suite's
// own sandbox guard, and runs the command under the umockdev preload. Its
// exit status is the command's (128 + n when signal n ended it); 2 for a
// set-up that failed.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "default_pairs.h"
#include "isolation.h"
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

void makeDirs(const std::string &path, mode_t mode = 0755) {
    for (std::size_t at = 1; at != std::string::npos;) {
        at = path.find('/', at + 1);
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            throw SetupError(errnoText("cannot create " + part));
    }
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
    // A SIGTERM or SIGHUP between the start and commandStarted would end this
    // process without handing it on: held until the command is known.
    sigset_t forwarded, before;
    sigemptyset(&forwarded);
    sigaddset(&forwarded, SIGTERM);
    sigaddset(&forwarded, SIGHUP);
    sigprocmask(SIG_BLOCK, &forwarded, &before);
    const pid_t pid = vyn::test::spawnProcess(command, options, &error);
    if (pid >= 0) commandStarted(pid);
    sigprocmask(SIG_SETMASK, &before, nullptr);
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

// What run() finds out in the caller's own view, before the namespaces.
struct Outside {
    std::string sim, script, workdir, home, activated;
};

Outside lookAround(const Config &config) {
    Outside o;
    const std::string here = selfDir();
    o.sim = findProgram({here + "/vyn-terminal-sim", here + "/../terminal-sim/vyn-terminal-sim"});
    if (o.sim.empty() && !config.ip.empty())
        throw SetupError("vyn-terminal-sim is not next to vyn-testbed (" + here + ")");
    o.script = findSandboxScript(here);
    char buf[PATH_MAX];
    if (config.workdir.empty() ? !getcwd(buf, sizeof buf) : !realpath(config.workdir.c_str(), buf))
        throw SetupError(errnoText("cannot find the working folder " + config.workdir));
    o.workdir = buf;
    // the home the library would use outside, where the command's tools live
    passwd *pw = getpwuid(getuid());
    if (!pw || !pw->pw_dir || !*pw->pw_dir)
        throw SetupError("no home folder for uid " + std::to_string(getuid()));
    o.home = pw->pw_dir;
    if (!config.activatedFile.empty()) {
        std::ifstream in(config.activatedFile, std::ios::binary);
        if (!in) throw SetupError("cannot read " + config.activatedFile);
        o.activated.assign(std::istreambuf_iterator<char>(in), {});
    }
    return o;
}

int runInside(const Config &config, const Outside &o) {
    sealMachine(config.quiet);
    buildSandbox({o.script, o.home, o.workdir, config.cleanHome,
                  std::max<std::size_t>(config.ip.size(), 1)});
    if (chdir(o.workdir.c_str()) != 0) throw SetupError(errnoText("cannot enter " + o.workdir));
    setenv("HOME", o.home.c_str(), 1);
    // a TMPDIR outside the private folders is read-only now
    if (const char *tmp = std::getenv("TMPDIR"); tmp && access(tmp, W_OK) != 0) unsetenv("TMPDIR");
    auto ipSim = startIpTerminals(config, o.sim);

    // The preload is named before the testbed exists: the guard of the
    // testbed checks it, and the command inherits it.
    std::string preload = "libumockdev-preload.so.0";
    if (const char *old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    vyn::test::Testbed tb;
    for (const auto &u : config.usb) {
        vyn::test::UsbSerialDevice d(u.vendor, u.product, u.port, u.alias);
        d.location = u.location;
        d.serial = u.serial;
        tb.addUsbSerial(d);
    }
    tb.addRs232Ports();
    // as a PC shows them: the 8250 driver, a 16550A behind each port that has
    // a terminal, no UART behind the others
    for (int port = 0; port < 32; ++port) {
        bool used = false;
        for (const auto &r : config.rs232) used = used || r.port == port;
        tb.describeTty("ttyS" + std::to_string(port), {"serial8250", used ? 4 : 0});
    }
    const char *testbedDir = std::getenv("UMOCKDEV_DIR");
    if (!testbedDir || !*testbedDir) throw SetupError("umockdev made no testbed folder");
    linkTestbedNodes(testbedDir);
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
        writeFile(o.workdir + "/vynutilities.properties", "udevRuleFile=99-vyn-testbed.rules\n");
    }
    if (!config.activatedFile.empty()) {
        std::string dir = o.home + "/.QuenduroMarquetile";
        makeDirs(dir);
        writeFile(dir + "/MarquetileLinux.txt", o.activated);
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

int run(const Config &config) {
    const Outside outside = lookAround(config);
    // said even with --quiet: without it a host's search silently misses the terminal
    for (const auto &line : notAuthorizedByDefault(config))
        std::fprintf(stderr, "vyn-testbed: %s\n", line.c_str());
    enterNamespaces();
    runAsNamespaceInit([&] { return runInside(config, outside); });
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
        if (*e.what()) std::fprintf(stderr, "vyn-testbed: %s\n", e.what());
        return 2;
    }
}
