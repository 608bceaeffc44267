// System facts for doctor. Device nodes are only stat'ed and asked about with
// access(2); opening a serial port could disturb whatever is attached to it.
#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <ifaddrs.h>
#include <libudev.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include "doctor.h"
#include "udev_ptr.h"

namespace vyn::cli {

namespace {

std::string groupName(gid_t gid) {
    group g{}, *res = nullptr;
    std::vector<char> buf(16384);
    if (getgrgid_r(gid, &g, buf.data(), buf.size(), &res) == 0 && res && res->gr_name)
        return res->gr_name;
    return std::to_string(gid);
}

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

void addUsbNodes(DoctorFacts &f) {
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
        if (!udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device"))
            continue;
        if (const char *node = udev_device_get_devnode(dev.get())) addNode(f, node);
    }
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

std::string findModemManager() {
    if (DIR *d = opendir("/proc")) {
        std::unique_ptr<DIR, int (*)(DIR *)> guard(d, closedir);
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "ModemManager")
                return std::string("running as process ") + e->d_name;
        }
    }
    for (const char *p : {"/usr/sbin/ModemManager", "/usr/lib/systemd/system/ModemManager.service",
                          "/lib/systemd/system/ModemManager.service"}) {
        struct stat st {};
        if (stat(p, &st) == 0) return std::string("installed: ") + p;
    }
    return {};
}

}  // namespace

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

DoctorFacts gatherFacts() {
    DoctorFacts f;
    {
        passwd pw{}, *res = nullptr;
        std::vector<char> buf(16384);
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name)
            f.user = res->pw_name;
        else
            f.user = std::to_string(getuid());
    }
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
    f.modemManager = findModemManager();
    return f;
}

}  // namespace vyn::cli
