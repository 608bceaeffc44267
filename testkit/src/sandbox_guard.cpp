#include "testkit/sandbox_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vyn::test {
namespace {

[[noreturn]] void refuse(const std::string &why) {
    std::fprintf(
        stderr,
        "refusing to run outside the test sandbox: %s\n"
        "run it through ctest, or as: unshare -rnm tests/support/sandbox.sh [umockdev-wrapper] "
        "<test>\n",
        why.c_str());
    std::fflush(stderr);
    std::_Exit(2);
}

// path is on a tmpfs; with mountedOn, it is also a mount of its own there
bool privateTmpfs(const std::string &path, const std::string &mountedOn = "") {
    struct statfs fs {};
    if (statfs(path.c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC) return false;
    if (mountedOn.empty()) return true;
    struct stat inner {
    }, outer{};
    return stat(path.c_str(), &inner) == 0 && stat(mountedOn.c_str(), &outer) == 0 &&
           inner.st_dev != outer.st_dev;
}

bool inNet(uint32_t addr, uint32_t net, int bits) {
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (addr & mask) == (net & mask);
}

}  // namespace

void requireSandbox() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) refuse("cannot list the network interfaces");
    std::string bad;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        uint32_t a = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
        bool ok = inNet(a, 0x7f000000u, 8) || inNet(a, 0xc6336400u, 24) /* 198.51.100/24 */ ||
                  inNet(a, 0xcb007100u, 24) /* 203.0.113/24 */;
        if (inNet(a, 0xc0000200u, 24)) ok = false; /* 192.0.2/24: the machines' own network */
        if (!ok) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, text,
                      sizeof text);
            bad = std::string(i->ifa_name) + " has " + text;
            break;
        }
    }
    freeifaddrs(list);
    if (!bad.empty()) refuse("interface " + bad + ", not a private test network");

    passwd pw{}, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) != 0 || !res || !pw.pw_dir)
        refuse("no home directory in the user database");
    // An overlay of the real home (vyn-testbed's) shows its files, but not
    // its activated terminal: that folder is a tmpfs of its own. The same for
    // an overlay of the real /tmp and the default log.
    const std::string home = pw.pw_dir;
    if (!privateTmpfs(home) && !privateTmpfs(home + "/.QuenduroMarquetile", home))
        refuse("home " + home + " is not a private tmpfs");
    if (!privateTmpfs("/tmp") && !privateTmpfs("/tmp/VYNUtilities.txt", "/tmp"))
        refuse("/tmp is not a private tmpfs");
    // the machine's /dev holds its real ports; the sandbox's binds only a
    // few nodes of it into a tmpfs
    struct stat dev {
    }, null{};
    if (stat("/dev", &dev) != 0 || stat("/dev/null", &null) != 0 || dev.st_dev == null.st_dev)
        refuse("/dev is the machine's, not a private one");
}

bool inPrivateEtc(const char *path) {
    struct statfs fs {};
    struct stat root {
    }, etc{}, in{};
    return statfs(path, &fs) == 0 && fs.f_type == OVERLAYFS_SUPER_MAGIC && stat("/", &root) == 0 &&
           stat("/etc", &etc) == 0 && stat(path, &in) == 0 && etc.st_dev != root.st_dev &&
           in.st_dev == etc.st_dev;
}

void requireUmockdevPreload() {
    const char *pre = std::getenv("LD_PRELOAD");
    if (!pre || !std::strstr(pre, "libumockdev-preload"))
        refuse("the umockdev preload is not in force (run under umockdev-wrapper)");
}

void requireTestbed() {
    requireUmockdevPreload();
    if (!std::getenv("UMOCKDEV_DIR")) refuse("no umockdev testbed was created");
}

void requireLockSandbox() {
    for (const char *folder : {"/run/lock", "/var/lock"}) {
        struct stat st {};
        if (::stat(folder, &st) != 0) continue;  // no such folder: nothing to shadow
        // (a link such as /var/lock -> /run/lock is followed by every call)
        struct statfs fs {};
        // the mark is made only in a tmpfs whose mount sandbox.sh saw take
        const std::string mark = std::string(folder) + "/.vyn-test-sandbox";
        if (statfs(folder, &fs) != 0 || fs.f_type != TMPFS_MAGIC ||
            ::access(mark.c_str(), F_OK) != 0)
            refuse(std::string("lock folder ") + folder + " is not the sandbox's private tmpfs");
    }
}

}  // namespace vyn::test
