#include "isolation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "testkit/child_process.h"
#include "testkit/files.h"
#include "userns_diagnosis.h"

namespace vyn::testbed {
namespace {

// Where SIGTERM and SIGHUP go: the sandbox's first process (from vyn-testbed),
// the command (from that process); before the command runs, that process ends.
volatile sig_atomic_t g_forwardTo = 0;

void forwardSignal(int sig) {
    if (g_forwardTo > 0)
        kill(static_cast<pid_t>(g_forwardTo), sig);
    else
        _exit(128 + sig);
}

// The mount points of mountinfo, with its octal escapes (\040 for a space) undone.
std::vector<std::string> mountPoints() {
    std::ifstream in("/proc/self/mountinfo");
    std::vector<std::string> points;
    std::string line;
    while (std::getline(in, line)) {
        std::size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; ++field)
            at = line.find(' ', at + 1);
        if (at == std::string::npos) continue;
        std::string raw = line.substr(at + 1, line.find(' ', at + 1) - at - 1), point;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 3 < raw.size()) {
                point += static_cast<char>(std::stoi(raw.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                point += raw[i];
            }
        }
        points.push_back(point);
    }
    return points;
}

// Kernels before mount_setattr (5.12): each mount remounted on its own, with
// the flags it has (a flag locked by the namespace above must be kept).
void remountEachReadOnly() {
    for (const auto &point : mountPoints()) {
        struct statvfs fs {};
        if (statvfs(point.c_str(), &fs) != 0 || (fs.f_flag & ST_RDONLY)) continue;
        unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
        if (fs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
        if (fs.f_flag & ST_NODEV) flags |= MS_NODEV;
        if (fs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
        if (mount(nullptr, point.c_str(), nullptr, flags, nullptr) != 0)
            throw SetupError(errnoText("cannot make " + point + " read-only"));
    }
}

}  // namespace

std::string errnoText(const std::string &what) { return what + ": " + std::strerror(errno); }

void enterNamespaces() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWIPC) != 0)
        throw SetupError(explainNoUserNamespace(gatherUserNamespaceFacts(errno)));
    try {
        vyn::test::writeFile("/proc/self/setgroups", "deny");
        vyn::test::writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
        vyn::test::writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
    } catch (const std::runtime_error &) {
        // an LSM (AppArmor's restriction of unprivileged namespaces) lets
        // the call through and then takes every right in it away
        throw SetupError(explainNoUserNamespace(gatherUserNamespaceFacts(errno)));
    }
    // nothing mounted here may reach the mounts outside
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw SetupError(errnoText("cannot make the mounts private"));
}

void runAsNamespaceInit(const std::function<int()> &body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) throw SetupError(errnoText("cannot start the first process of the sandbox"));
    if (child == 0) {
        // vyn-testbed gone, the sandbox goes: the kernel then ends every process in it
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // as the first process of its namespace it gets no signal it has no handler for
        signal(SIGTERM, forwardSignal);
        signal(SIGHUP, forwardSignal);
        int rc = 2;
        try {
            rc = body();
        } catch (const std::exception &e) {
            if (*e.what()) std::fprintf(stderr, "vyn-testbed: %s\n", e.what());
        }
        std::fflush(nullptr);
        std::exit(rc);
    }
    // the command takes the terminal's signals; the others are passed on
    g_forwardTo = child;
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGTERM, forwardSignal);
    signal(SIGHUP, forwardSignal);
    int status = 0;
    pid_t waited = -1;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    int rc = 2;
    if (waited == child && WIFEXITED(status)) rc = WEXITSTATUS(status);
    if (waited == child && WIFSIGNALED(status)) rc = 128 + WTERMSIG(status);
    // With the namespace's first process gone, the kernel gives this process
    // no new one (LeakSanitizer's tracer at exit would be one): it ends here.
    // Its heap is the child's as it was at the fork, which was checked there.
    std::fflush(nullptr);
    _exit(rc);
}

void commandStarted(pid_t pid) { g_forwardTo = pid; }

void sealMachine(bool quiet) {
    // A mount namespace of this process's own: vyn-testbed's first process
    // waits outside the PID namespace and keeps a /proc in which it exists.
    if (unshare(CLONE_NEWNS) != 0) throw SetupError(errnoText("cannot make a mount namespace"));
    mount_attr readOnly{};
    readOnly.attr_set = MOUNT_ATTR_RDONLY;
    if (mount_setattr(-1, "/", AT_RECURSIVE, &readOnly, sizeof readOnly) != 0) {
        if (errno != ENOSYS)
            throw SetupError(errnoText("cannot make the machine's mounts read-only"));
        remountEachReadOnly();
    }
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) return;
    // The kernel gives no /proc of our own where the machine's is partly
    // covered (a container's masked /proc): keep it, writable as before.
    const int why = errno;
    mount_attr writable{};
    writable.attr_clr = MOUNT_ATTR_RDONLY;
    mount_setattr(-1, "/proc", AT_RECURSIVE, &writable, sizeof writable);
    if (!quiet)
        std::fprintf(stderr,
                     "vyn-testbed: no /proc of its own here (%s): the command sees the "
                     "machine's processes\n",
                     std::strerror(why));
}

void buildSandbox(const SandboxRequest &r) {
    std::vector<std::string> argv{"/bin/sh",        r.script,
                                  "--as",           "vyn-testbed",
                                  "--net",          "veth",
                                  "--home",         r.cleanHome ? "clean" : "overlay",
                                  "--caller-home",  r.callerHome,
                                  "--workdir",      r.workdir,
                                  "--lo-addresses", std::to_string(r.loAddresses)};
    const int rc = vyn::test::runInherit(argv, std::chrono::seconds(60));
    // 2: the script said why
    if (rc == 2) throw SetupError("");
    if (rc != 0)
        throw SetupError("the sandbox could not be built (" + r.script + " exited with " +
                         std::to_string(rc) + ")");
}

void linkTestbedNodes(const std::string &umockdevDir) {
    const std::string dir = umockdevDir + "/dev";
    DIR *d = opendir(dir.c_str());
    if (!d) throw SetupError(errnoText("cannot read " + dir));
    std::vector<std::pair<std::string, std::string>> links;
    while (dirent *e = readdir(d)) {
        if (e->d_type != DT_LNK) continue;
        char target[4096];
        ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
        if (n > 0) links.emplace_back(e->d_name, std::string(target, static_cast<std::size_t>(n)));
    }
    closedir(d);
    for (const auto &[name, target] : links)
        if (symlink(target.c_str(), ("/dev/" + name).c_str()) != 0 && errno != EEXIST)
            throw SetupError(errnoText("cannot link /dev/" + name));
}

std::string findSandboxScript(const std::string &selfDir) {
    for (const std::string &candidate :
         {selfDir + "/" VYN_SANDBOX_FROM_BINDIR, std::string(VYN_SANDBOX_SOURCE)})
        if (access(candidate.c_str(), R_OK) == 0) return candidate;
    throw SetupError("the sandbox script is missing (" + selfDir + "/" VYN_SANDBOX_FROM_BINDIR ")");
}

}  // namespace vyn::testbed
