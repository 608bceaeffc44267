/*
 * Runs child programs for tests, either to completion or as a live process to talk to. Both forms
 * launch through start(), which throws if the program cannot be spawned. runCapture() gathers
 * stdout and stderr side by side until both end or the deadline passes, then reaps through
 * waitWithin(), which kills a child that overstays; runInherit() only waits. Child keeps the read
 * ends open, and its pump() moves output into buffers from which readLine() and err() serve the
 * caller, so output advances only while one of its methods is being called.
 */
#include "testkit/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "testkit/spawn.h"

namespace vyn::test {

namespace {

// Owns one descriptor and closes it on scope exit, so a throw between opening a pipe and starting
// the child leaks nothing; release() hands it on unclosed.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Starts argv with stdin from /dev/null and stdout/stderr to outFd/errFd
// (-1: inherited).
pid_t start(const std::vector<std::string> &argv, const std::string &cwd, int outFd, int errFd) {
    if (argv.empty()) throw std::invalid_argument("no program");
    SpawnOptions options;
    options.out = outFd;
    options.err = errFd;
    options.cwd = cwd;
    int error = 0;
    const pid_t pid = spawnProcess(argv, options, &error);
    if (pid < 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::to_string(error));
    return pid;
}

void makePipe(Fd &r, Fd &w) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    r.fd = p[0];
    w.fd = p[1];
}

bool readSome(int fd, std::string &into) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // False means the stream is finished: end of file or a real error, such as the EIO a PTY
    // master gives once its slave is closed. EINTR and EAGAIN count as still open.
    return !(n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN));
}

int waitWithin(pid_t pid, std::chrono::steady_clock::time_point until, bool &timedOut) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return exitCodeOf(status);
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= until) {
            timedOut = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return exitCodeOf(status);
        }
        usleep(5000);
    }
}

}  // namespace

RunResult runCapture(const std::vector<std::string> &argv, std::chrono::milliseconds timeout,
                     const std::string &cwd, bool stderrTty) {
    Fd outR, outW, errR, errW;
    makePipe(outR, outW);
    if (stderrTty) {
        errR.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (errR.fd < 0 || grantpt(errR.fd) != 0 || unlockpt(errR.fd) != 0 ||
            ptsname_r(errR.fd, name, sizeof name) != 0)
            throw std::runtime_error("cannot open a PTY");
        errW.fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (errW.fd < 0) throw std::runtime_error("cannot open the PTY's slave");
    } else {
        makePipe(errR, errW);
    }
    RunResult r;
    pid_t pid = start(argv, cwd, outW.fd, errW.fd);
    // The parent must drop its write ends, or the reads would never see end of file after the
    // child exits.
    outW.reset();
    errW.reset();
    const auto until = std::chrono::steady_clock::now() + timeout;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // poll() skips negative descriptors, so a stream that has ended no longer wakes the loop.
        pollfd fds[2] = {{outOpen ? outR.fd : -1, POLLIN, 0}, {errOpen ? errR.fd : -1, POLLIN, 0}};
        int n = poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) break;
        if (fds[0].revents) outOpen = readSome(outR.fd, r.out);
        if (fds[1].revents) errOpen = readSome(errR.fd, r.err);
    }
    r.exitCode = waitWithin(pid, until, r.timedOut);
    return r;
}

int runInherit(const std::vector<std::string> &argv, std::chrono::milliseconds timeout,
               const std::string &cwd) {
    pid_t pid = start(argv, cwd, -1, -1);
    bool timedOut = false;
    return waitWithin(pid, std::chrono::steady_clock::now() + timeout, timedOut);
}

Child::Child(const std::vector<std::string> &argv, const std::string &cwd) {
    Fd outR, outW, errR, errW;
    makePipe(outR, outW);
    makePipe(errR, errW);
    pid_ = start(argv, cwd, outW.fd, errW.fd);
    outFd_ = outR.release();
    errFd_ = errR.release();
}

Child::~Child() {
    // A negative status_ marks a child not yet reaped. Once it is reaped the kernel may reuse the
    // pid, so no signal may be sent to it.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

void Child::pump(int timeoutMs) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) return;
    if (fds[0].revents && !readSome(outFd_, outBuf_)) {
        close(outFd_);
        outFd_ = -1;
    }
    if (fds[1].revents && !readSome(errFd_, errBuf_)) {
        close(errFd_);
        errFd_ = -1;
    }
}

bool Child::readLine(std::string &line, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the clock is read, so a line already received is returned
        // even with a zero timeout.
        auto nl = outBuf_.find('\n');
        if (nl != std::string::npos) {
            line = outBuf_.substr(0, nl);
            outBuf_.erase(0, nl + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (outFd_ < 0 && errFd_ < 0)) return false;
        pump(static_cast<int>(std::min<long long>(left.count(), 100)));
        // An unterminated last line is not returned; it stays in outBuf_.
        if (outFd_ < 0 && outBuf_.find('\n') == std::string::npos) return false;
    }
}

void Child::signal(int sig) {
    if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

int Child::wait(std::chrono::milliseconds timeout) {
    if (status_ >= 0) return exitCodeOf(status_);
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            // Collects output still in the pipes after the exit: at most 200 rounds of 10 ms,
            // about 2 s, because a grandchild may hold the write ends open.
            for (int i = 0; i < 200 && (outFd_ >= 0 || errFd_ >= 0); ++i) pump(10);
            return exitCodeOf(st);
        }
        if (std::chrono::steady_clock::now() >= until) return -1;
        // Draining while waiting keeps the child from blocking on a full pipe; with both streams
        // closed this is a plain 10 ms sleep.
        pump(10);
    }
}

const std::string &Child::err() {
    pump(0);
    return errBuf_;
}

}  // namespace vyn::test
