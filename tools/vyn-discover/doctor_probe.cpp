// System facts for doctor. The permission checks only stat device nodes and
// ask access(2); the RS232 ports and the USB ttys of other pairs are never
// opened. Each USB tty of an authorized pair is opened (non-blocking, not as
// the controlling tty, close-on-exec, then exclusive) to tell whether another
// program holds it; only a free one is then asked "ATI\r", through the
// library's own exchange (serial/exchange.h), with its settings put back
// after. One that another program holds is closed without a byte written.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <libudev.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "accounts.h"
#include "doctor.h"
#include "serial/exchange.h"
#include "testkit/spawn.h"
#include "udev_ptr.h"

namespace vyn::cli {

namespace {

void addNode(DoctorFacts &f, const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return;
    for (const auto &n : f.nodes)
        if (n.path == path) return;
    NodeFact n;
    n.path = path;
    n.gid = st.st_gid;
    n.group = groupName(st.st_gid);
    n.accessible = access(path.c_str(), R_OK | W_OK) == 0;
    f.nodes.push_back(std::move(n));
}

// Calls visit(node, usbDevice) for every tty with a device node and a USB
// parent in the udev database; the USB device is borrowed for the call.
template <class Visit>
void forEachUsbTty(Visit visit) {
    UdevPtr udev(udev_new());
    if (!udev) return;
    UdevEnumeratePtr e(udev_enumerate_new(udev.get()));
    if (!e) return;
    udev_enumerate_add_match_subsystem(e.get(), "tty");
    udev_enumerate_scan_devices(e.get());
    for (auto *entry = udev_enumerate_get_list_entry(e.get()); entry;
         entry = udev_list_entry_get_next(entry)) {
        UdevDevicePtr dev(
            udev_device_new_from_syspath(udev.get(), udev_list_entry_get_name(entry)));
        if (!dev) continue;
        // borrowed from dev, released with it
        udev_device *usb =
            udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
        const char *node = udev_device_get_devnode(dev.get());
        if (usb && node) visit(node, usb, dev.get());
    }
}

void addUsbNodes(DoctorFacts &f) {
    forEachUsbTty([&](const char *node, udev_device *, udev_device *) { addNode(f, node); });
}

int bindReplyPort() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(65003);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : errno;
    close(fd);
    return rc;
}

std::vector<std::string> broadcastInterfaces() {
    std::vector<std::string> out;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    std::unique_ptr<ifaddrs, void (*)(ifaddrs *)> guard(list, freeifaddrs);
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (i->ifa_flags & IFF_LOOPBACK) continue;
        if (!(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr) continue;
        out.emplace_back(i->ifa_name);
    }
    return out;
}

std::string hexAttr(udev_device *d, const char *name) {
    const char *v = udev_device_get_sysattr_value(d, name);
    std::string s = v ? v : "";
    auto vp = parseVidPid(s + ":0");
    return vp && s.size() == 4 ? hex4(vp->vendor) : std::string();
}

class SystemTtyProbe final : public TtyProbe {
  public:
    std::vector<UsbTty> usbTtys() override {
        std::vector<UsbTty> out;
        forEachUsbTty([&](const char *node, udev_device *usb, udev_device *tty) {
            const char *ignore = udev_device_get_property_value(tty, "ID_MM_DEVICE_IGNORE");
            out.push_back({node, hexAttr(usb, "idVendor"), hexAttr(usb, "idProduct"),
                           ignore && std::strcmp(ignore, "1") == 0});
        });
        return out;
    }

    int open(const std::string &node) override {
        int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return -errno;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
            ::close(fd);
            return -ENOTTY;
        }
        // nobody else may open it while it is asked
        (void)ioctl(fd, TIOCEXCL);
        return fd;
    }

    // a UUCP lock file of a live process (minicom, picocom, cu)
    bool lockFileHolds(const std::string &node) override {
        return liveLockFile(systemHolders(), node).has_value();
    }

    std::string holder(const std::string &, int fd) override {
        // a program that locked the port (flock, as many serial programs do);
        // ours, when it takes, goes with the close
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return "flock";
        return {};
    }

    std::string ask(int fd) override {
        termios saved{};
        bool restore = tcgetattr(fd, &saved) == 0;
        termios raw = saved;
        vyn::serial::setQueryLine(raw);
        tcflush(fd, TCIFLUSH);
        tcsetattr(fd, TCSANOW, &raw);
        // the library's own exchange: its request, waits and reply size
        vyn::serial::ExchangeIo &io = vyn::serial::systemExchangeIo();
        vyn::serial::Reply reply;
        if (!vyn::serial::sendRequest(io, fd).failed)
            vyn::serial::collectReply(io, fd, reply, [](const vyn::serial::Reply &) {});
        if (restore) tcsetattr(fd, TCSANOW, &saved);
        return std::string(reply.text, reply.received);
    }

    void close(int fd) override {
        (void)ioctl(fd, TIOCNXCL);
        ::close(fd);
    }
};

LogFact logFact() {
    LogFact l;
    if (const char *v = std::getenv("VYN_LOG_FILE")) {
        l.envSet = true;
        l.envValue = v;
        return l;
    }
    struct stat st {};
    if (lstat("/tmp/VYNUtilities.txt", &st) != 0) {
        l.kind = errno == ENOENT ? LogFact::Absent : LogFact::Unknown;
        l.error = errno;
        return l;
    }
    if (!S_ISREG(st.st_mode)) {
        l.kind = LogFact::NotAFile;
    } else if (st.st_uid != getuid()) {
        l.kind = LogFact::Foreign;
        l.owner = st.st_uid;
        l.ownerName = userNameOf(st.st_uid).value_or("uid " + std::to_string(st.st_uid));
    } else {
        l.kind = LogFact::Own;
    }
    return l;
}

// Runs argv with its output captured (stderr too); the exit status, or -1.
int capture(const std::vector<std::string> &args, std::string &out) {
    vyn::test::Collected run = vyn::test::runCollect(args, true, 16u << 20);
    out = std::move(run.out);
    return run.exitCode;
}

FirewallFact firewallFact() {
    FirewallFact w;
    std::string nft;
    for (const char *p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"})
        if (access(p, X_OK) == 0) {
            nft = p;
            break;
        }
    if (nft.empty()) return w;  // NoTool
    std::string out;
    int rc = capture({nft, "-j", "list", "ruleset"}, out);
    if (rc != 0) {
        w.kind = out.find("Operation not permitted") != std::string::npos ||
                         out.find("Permission denied") != std::string::npos
                     ? FirewallFact::NeedsRoot
                     : FirewallFact::Failed;
        return w;
    }
    return parseNftRuleset(out);
}

}  // namespace

TtyProbe &systemTtyProbe() {
    static SystemTtyProbe probe;
    return probe;
}

RulesFact findRulesFile() {
    RulesFact r;
    for (const char *dir : {"/etc/udev/rules.d/", "/run/udev/rules.d/", "/usr/lib/udev/rules.d/",
                            "/lib/udev/rules.d/"}) {
        std::string path = std::string(dir) + kRulesFileName;
        std::ifstream in(path);
        if (!in) continue;
        r.path = path;
        r.pairs = parseRulesPairs(in);
        break;
    }
    return r;
}

DoctorFacts gatherFacts(const std::vector<VidPid> &authorized) {
    DoctorFacts f;
    RulesFact rules = findRulesFile();
    f.rulesInstalled = !rules.path.empty();
    f.rulesPath = rules.path;
    for (const auto &p : pairsInForce(authorized, rules)) f.authorized.push_back(p.pair);
    f.user = userName(getuid());
    f.root = geteuid() == 0;
    f.groups.push_back(getegid());
    int n = getgroups(0, nullptr);
    if (n > 0) {
        std::vector<gid_t> g(static_cast<std::size_t>(n));
        n = getgroups(n, g.data());
        for (int i = 0; i < n; ++i) f.groups.push_back(g[static_cast<std::size_t>(i)]);
    }
    for (int i = 0; i < 32; ++i) addNode(f, "/dev/ttyS" + std::to_string(i));
    addUsbNodes(f);
    f.replyPortErrno = bindReplyPort();
    f.broadcastInterfaces = broadcastInterfaces();
    f.grabbers = detectGrabbers(systemGrabberFiles());
    f.usbTtys = assessUsbTtys(systemTtyProbe(), f.authorized);
    nameHolders(systemHolders(), f.usbTtys);
    f.log = logFact();
    f.firewall = firewallFact();
    return f;
}

}  // namespace vyn::cli
