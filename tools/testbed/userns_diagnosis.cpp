/*
 * Collects what a process can learn about a refused user namespace and turns it into advice.
 * gatherUserNamespaceFacts reads the sysctls, the seccomp mode, the root folder and the effective
 * uid into one plain struct; explainNoUserNamespace works from that struct alone, so its text can
 * be had for made-up facts too. A value that cannot be read stays empty and accuses nothing.
 */
#include "userns_diagnosis.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vyn::testbed {
namespace {

// A sysctl file that does not exist fails at the read like one without a number, so nullopt means
// "this kernel does not say", which the callers keep apart from 0.
std::optional<long> readNumber(const char *path) {
    std::ifstream in(path);
    long value = 0;
    if (in >> value) return value;
    return std::nullopt;
}

int seccompMode() {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The colon belongs to the prefix: it keeps out other keys that merely begin with "Seccomp".
    // It is 8 characters long, and atoi skips the tab after it, so "Seccomp:\t2" gives 2.
    while (std::getline(in, line))
        if (line.rfind("Seccomp:", 0) == 0) return std::atoi(line.c_str() + 8);
    return 0;
}

// The kernel refuses user namespaces to a process whose root is not the root
// of its mount namespace. Seen from inside, a chroot shows in two ways: the
// root differs from that of pid 1 (readable as root), or no mount is listed
// at "/" (mounts outside the chroot are left out of mountinfo).
bool inChroot() {
    struct stat self {
    }, init{};
    // Device and inode together identify a folder; an inode number alone can occur on several file
    // systems. If either stat fails, as for pid 1 without the rights, the mount list decides.
    if (stat("/", &self) == 0 && stat("/proc/1/root/", &init) == 0)
        return self.st_dev != init.st_dev || self.st_ino != init.st_ino;
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mountpoint ...
        std::size_t at = 0;
        // Finds the fourth space, the one before the mount point. In "25 1 8:1 / / rw" at moves
        // over 2, 4, 8 and 10, and the text from 11 on is "/ ".
        for (int field = 0; field < 4 && at != std::string::npos; ++field)
            at = line.find(' ', at + 1);
        // The space after the slash is needed: without it "/home" would count as a mount at "/".
        if (at != std::string::npos && line.compare(at + 1, 2, "/ ") == 0) return false;
    }
    return true;
}

}  // namespace

UserNamespaceFacts gatherUserNamespaceFacts(int error) {
    UserNamespaceFacts f;
    // The caller's errno arrives as an argument because the file reads below may change errno
    // itself.
    f.error = error;
    f.chroot = inChroot();
    f.unprivilegedClone = readNumber("/proc/sys/kernel/unprivileged_userns_clone");
    f.maxUserNamespaces = readNumber("/proc/sys/user/max_user_namespaces");
    f.apparmorRestrict = readNumber("/proc/sys/kernel/apparmor_restrict_unprivileged_userns");
    f.seccomp = seccompMode();
    f.privileged = geteuid() == 0;
    return f;
}

std::string explainNoUserNamespace(const UserNamespaceFacts &f) {
    std::string text = std::string("user namespaces are not available here (") +
                       std::strerror(f.error) + "); vyn-testbed needs one of its own:";
    // The length before any cause is added; text still being this long later means that no cause
    // was found.
    const std::size_t plain = text.size();
    const std::string keep = " (a file in /etc/sysctl.d/ keeps it after a restart)";
    if (f.chroot)
        text +=
            "\n  - this process runs in a chroot, where the kernel refuses them: run vyn-testbed "
            "outside the chroot, or in a container with a mount namespace of its own "
            "(systemd-nspawn, podman, docker) instead of a chroot";
    // The zero limit is tested first, so that it is not reported as "all 0 namespaces are in use".
    if (f.maxUserNamespaces && *f.maxUserNamespaces == 0)
        text +=
            "\n  - the sysctl user.max_user_namespaces is 0: as root, "
            "'sysctl -w user.max_user_namespaces=15000'" +
            keep;
    else if (f.error == ENOSPC && f.maxUserNamespaces)
        text += "\n  - all " + std::to_string(*f.maxUserNamespaces) +
                " user namespaces that user.max_user_namespaces allows are in use: end other "
                "sandboxes, or raise it as root with 'sysctl -w user.max_user_namespaces=N'";
    if (f.unprivilegedClone && *f.unprivilegedClone == 0 && !f.privileged)
        text +=
            "\n  - the sysctl kernel.unprivileged_userns_clone is 0 (Debian's switch for "
            "users other than root): as root, 'sysctl -w kernel.unprivileged_userns_clone=1'" +
            keep;
    if (f.apparmorRestrict && *f.apparmorRestrict == 1 && !f.privileged)
        text +=
            "\n  - the sysctl kernel.apparmor_restrict_unprivileged_userns is 1: as root, "
            "'sysctl -w kernel.apparmor_restrict_unprivileged_userns=0'" +
            keep + ", or an AppArmor profile for vyn-testbed that allows userns";
    // A filter alone proves little, so it is named only with EPERM and when nothing above explains
    // the refusal. This test must therefore stay after the other causes.
    if (f.seccomp == 2 && f.error == EPERM && text.size() == plain)
        text +=
            "\n  - a seccomp profile refuses the call (this process runs under a seccomp "
            "filter, as in a container with its default profile): start the container with "
            "a profile that allows unshare and clone of user namespaces (podman, docker: "
            "--security-opt seccomp=unconfined, or a profile of your own), or run "
            "vyn-testbed outside it";
    if (text.size() == plain)
        text +=
            "\n  - no cause found: check for a chroot (as root: 'ls -id / /proc/1/root'), a "
            "seccomp or AppArmor profile of a container, and the sysctls "
            "kernel.unprivileged_userns_clone and user.max_user_namespaces";
    return text;
}

}  // namespace vyn::testbed
