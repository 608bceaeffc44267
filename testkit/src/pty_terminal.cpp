/*
 * Plays a scripted terminal on the master side of a PTY. A thread in run() takes the steps in
 * order, waiting for expected input, pausing, replying or hanging up, while pump() records
 * whatever arrives and watches the stop pipe. With answerInWrite the replies are instead sent from
 * answerInsideWrite() on the writer's own thread, and run() merely follows the input. mutex_
 * guards the recorded data and the script's outcome; g_inWriteMutex guards the registry and the
 * in-write progress. stop() must end both paths before the descriptors are closed.
 */
#include "testkit/pty_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "testkit/pty.h"

namespace vyn::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The device a descriptor refers to, asked of the kernel itself: umockdev's
// preload reports its own device numbers for the nodes it emulates, and the
// terminal must recognise the PTY slave under either name. 0 when unknown.
unsigned long long deviceOf(int fd) {
    struct statx st {};
    // AT_EMPTY_PATH makes statx describe the descriptor itself.
    if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_TYPE, &st) != 0) return 0;
    if (!S_ISCHR(st.stx_mode)) return 0;
    return makedev(st.stx_rdev_major, st.stx_rdev_minor);
}

// Terminals answering in writes. The lock is held while one answers, so a
// terminal that stops waits for an answer under way.
std::mutex g_inWriteMutex;
// Plain pointers, valid because stop() removes an entry before its object dies. An answer takes
// mutex_ while g_inWriteMutex is held, so code holding mutex_ must not take g_inWriteMutex.
std::vector<PtyTerminal *> g_inWrite;
thread_local bool t_answering = false;  // the answer's own writes pass through

}  // namespace

void answerInsideWrite(int fd, const void *bytes, std::size_t n) {
    // If the reply's own write leads back here, this test returns before the lock, which this
    // thread already holds and cannot take twice.
    if (t_answering || n == 0) return;
    std::lock_guard lock(g_inWriteMutex);
    if (g_inWrite.empty()) return;
    const unsigned long long device = deviceOf(fd);
    if (device == 0) return;
    for (PtyTerminal *t : g_inWrite) {
        if (t->peerDevice_ != device) continue;
        t_answering = true;
        t->answerFromWrite(std::string(static_cast<const char *>(bytes), n));
        t_answering = false;
        return;
    }
}

void PtyTerminal::answerFromWrite(const std::string &written) {
    // nextInWrite_ and writtenInWrite_ are separate from the progress run() keeps, and rely on the
    // caller holding g_inWriteMutex.
    if (nextInWrite_ >= script_.size()) return;
    // Writes are gathered so that an expectation split over several of them still matches.
    writtenInWrite_ += written;
    const TerminalStep &step = script_[nextInWrite_];
    const auto at = writtenInWrite_.find(step.expect);
    if (at == std::string::npos) return;
    // What follows the match is kept for the next step: expecting "AB" in "xABC" leaves "C". One
    // call answers at most one step.
    writtenInWrite_.erase(0, at + step.expect.size());
    ++nextInWrite_;
    // The slave's buffer takes a whole reply of the sizes tests use; what it
    // does not take is lost, and the reader sees a reply cut short.
    std::size_t off = 0;
    while (off < step.reply.size()) {
        const ssize_t put = ::write(master_, step.reply.data() + off, step.reply.size() - off);
        if (put <= 0) {
            if (put < 0 && errno == EINTR) continue;
            break;
        }
        std::lock_guard lock(mutex_);
        writes_.push_back({Clock::now(), step.reply.substr(off, static_cast<std::size_t>(put))});
        off += static_cast<std::size_t>(put);
    }
}

TerminalStep TerminalStep::answer(std::string expect, std::string reply, milliseconds delay) {
    TerminalStep s;
    s.expect = std::move(expect);
    s.reply = std::move(reply);
    s.delay = delay;
    return s;
}

// With no expectation, run() sends this without waiting for input.
TerminalStep TerminalStep::send(std::string reply, milliseconds delay) {
    TerminalStep s;
    s.reply = std::move(reply);
    s.delay = delay;
    return s;
}

TerminalStep TerminalStep::closeAfter(std::string expect, milliseconds delay) {
    TerminalStep s;
    s.expect = std::move(expect);
    s.delay = delay;
    s.hangUp = true;
    return s;
}

OwnedPty::OwnedPty() {
    std::string error;
    if (!openPty(&master_, &slavePath_, &error)) throw std::runtime_error(error);
}

OwnedPty::~OwnedPty() {
    if (master_ >= 0) ::close(master_);
}

OwnedPty::OwnedPty(OwnedPty &&other) noexcept
    : master_(other.master_), slavePath_(std::move(other.slavePath_)) {
    // Leaves the source with nothing to close.
    other.master_ = -1;
}

int OwnedPty::release() {
    int fd = master_;
    master_ = -1;
    return fd;
}

// The caller keeps ownership of masterFd and must keep it open until this object has stopped;
// start() switches it to non-blocking mode.
PtyTerminal::PtyTerminal(int masterFd, std::vector<TerminalStep> script, TerminalOptions options)
    : master_(masterFd), script_(std::move(script)), options_(options) {
    if (masterFd < 0) throw std::invalid_argument("PtyTerminal: no master descriptor");
    // A hang-up closes the master, which here belongs to the caller.
    for (const auto &s : script_)
        if (s.hangUp) throw std::invalid_argument("PtyTerminal: hang-up needs an owned master");
    start();
}

PtyTerminal::PtyTerminal(OwnedPty &&pty, std::vector<TerminalStep> script, TerminalOptions options)
    : script_(std::move(script)), options_(options) {
    slavePath_ = pty.slavePath();
    master_ = pty.release();
    ownsMaster_ = true;
    start();
}

// Called from the constructors, where a throw means the destructor will not run. The checks below
// therefore close by hand what has been opened, the master only if it is owned.
void PtyTerminal::start() {
    if (options_.answerInWrite) {
        // In-write replies go out inside the writer's call: a step without an expectation has
        // nothing to trigger it, and answerFromWrite() handles no delays, gaps or hang-ups. The
        // held peer supplies the device number that writes are matched against.
        const bool playable =
            options_.holdPeer &&
            std::all_of(script_.begin(), script_.end(), [](const TerminalStep &s) {
                return !s.expect.empty() && s.delay.count() == 0 && s.byteGap.count() == 0 &&
                       !s.hangUp;
            });
        if (!playable) {
            if (ownsMaster_) ::close(master_);
            throw std::invalid_argument(
                "PtyTerminal: answerInWrite needs the held peer and plain answer steps");
        }
    }
    if (::pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (ownsMaster_) ::close(master_);
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    // The master is read and written without blocking so that a stop request
    // is never stuck behind a full or empty line.
    setNonBlocking(master_);
    if (options_.holdPeer) peer_ = openPeer(master_);
    if (options_.answerInWrite) {
        // 0 also stands for an unknown device, so such a terminal could never be matched and is
        // refused.
        peerDevice_ = peer_ >= 0 ? deviceOf(peer_) : 0;
        if (peerDevice_ == 0) {
            for (int &fd : stopPipe_) ::close(fd), fd = -1;
            if (peer_ >= 0) ::close(peer_), peer_ = -1;
            if (ownsMaster_) ::close(master_);
            throw std::runtime_error("PtyTerminal: the slave's device is unknown");
        }
        std::lock_guard lock(g_inWriteMutex);
        g_inWrite.push_back(this);
    }
    thread_ = std::thread([this] { run(); });
}

PtyTerminal::~PtyTerminal() {
    // The thread and any in-write answer must be finished before the descriptors they use are
    // closed.
    stop();
    for (int &fd : stopPipe_)
        if (fd >= 0) ::close(fd), fd = -1;
    std::lock_guard lock(mutex_);
    if (peer_ >= 0) ::close(peer_), peer_ = -1;
    if (ownsMaster_ && master_ >= 0) ::close(master_), master_ = -1;
}

void PtyTerminal::stop() {
    if (options_.answerInWrite) {
        std::lock_guard lock(g_inWriteMutex);
        // Once this entry is gone no writer can reach the object through the registry.
        g_inWrite.erase(std::remove(g_inWrite.begin(), g_inWrite.end(), this), g_inWrite.end());
    }
    if (!thread_.joinable()) return;
    char b = 's';
    // The byte is never read back, so every later pump() also sees the stop request.
    while (::write(stopPipe_[1], &b, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
}

// Records input until the deadline (or, with returnOnInput, until some input
// has come); false when a stop was requested.
bool PtyTerminal::pump(Clock::time_point until, bool returnOnInput) {
    for (;;) {
        auto now = Clock::now();
        // A deadline already passed still gets one poll without waiting, which records pending
        // input. Otherwise the remaining time is rounded up, 0.4 ms to 1 ms, so that the loop does
        // not spin on a zero wait.
        int wait = 0;
        if (until > now)
            wait = static_cast<int>(std::chrono::ceil<milliseconds>(until - now).count());
        int fd;
        {
            std::lock_guard lock(mutex_);
            fd = master_;
        }
        pollfd p[2] = {{stopPipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        // After a hang-up there is no master, and only the stop pipe is polled.
        int n = ::poll(p, fd >= 0 ? 2 : 1, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (p[0].revents) return false;
        if (n == 0) return true;
        if (p[1].revents & POLLIN) {
            char buf[512];
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                {
                    std::lock_guard lock(mutex_);
                    received_.append(buf, static_cast<std::size_t>(got));
                    changed_.notify_all();
                }
                if (returnOnInput) return true;
                // Goes back to poll without testing the deadline, so input already queued is taken
                // in first.
                continue;
            }
        }
        if (p[1].revents & (POLLHUP | POLLERR)) {
            // Without a held peer the master reports a hang-up whenever no
            // slave is open; look again a little later.
            ::poll(p, 1, 2);
            if (p[0].revents) return false;
        }
        if (Clock::now() >= until) return true;
    }
}

bool PtyTerminal::writeAll(const std::string &bytes, milliseconds byteGap) {
    // input keeps being recorded while the line is slow or full
    return writeStamped(
        master_, bytes, byteGap, [this](milliseconds d) { return pump(Clock::now() + d); },
        [this](StampedWrite w) {
            std::lock_guard lock(mutex_);
            writes_.push_back({w.at, std::move(w.bytes)});
        });
}

void PtyTerminal::markDone() {
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
}

void PtyTerminal::run() {
    for (std::size_t i = 0; i < script_.size(); ++i) {
        const TerminalStep &step = script_[i];
        if (!step.expect.empty()) {
            auto deadline = Clock::now() + options_.expectTimeout;
            for (;;) {
                {
                    std::lock_guard lock(mutex_);
                    // The search starts behind the previous match, so two steps expecting the same
                    // text need it to arrive twice. received_ only grows, which keeps cursor_
                    // valid.
                    auto at = received_.find(step.expect, cursor_);
                    if (at != std::string::npos) {
                        cursor_ = at + step.expect.size();
                        break;
                    }
                }
                // Tested after the search, so input that came in just before the deadline still
                // counts.
                if (Clock::now() >= deadline) {
                    std::lock_guard lock(mutex_);
                    failedStep_ = i;
                    break;
                }
                if (!pump(deadline, true)) {
                    markDone();
                    return;
                }
            }
            // The inner loop ends both on a match and on a timeout; only the timeout sets
            // failedStep_. The call takes mutex_ itself, so it must stay outside the locked
            // blocks.
            if (failedStep()) break;
        }
        if (step.delay.count() > 0 && !pump(Clock::now() + step.delay)) {
            markDone();
            return;
        }
        // In answerInWrite mode answerFromWrite() sends the reply, and sending it here too would
        // double it.
        if (!step.reply.empty() && !options_.answerInWrite && !writeAll(step.reply, step.byteGap))
            break;
        if (step.hangUp) {
            // pump() and lineSettings() read these descriptors under the same lock, so they see
            // either the open one or -1.
            std::lock_guard lock(mutex_);
            if (peer_ >= 0) ::close(peer_), peer_ = -1;
            ::close(master_);
            master_ = -1;
            hungUp_ = true;
            break;
        }
    }
    // Reported before the recording goes on, as waitDone() would otherwise last until stop().
    markDone();
    // Keep recording until asked to stop.
    while (pump(Clock::now() + milliseconds{1000})) {
    }
}

bool PtyTerminal::waitDone(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // True means the script has ended, not that it succeeded; failedStep() tells whether an
    // expectation timed out.
    return changed_.wait_for(lock, timeout, [this] { return done_; });
}

std::string PtyTerminal::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<TerminalWrite> PtyTerminal::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

bool PtyTerminal::waitReceived(std::size_t n, milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts all bytes since the start, including those already matched by steps.
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

std::optional<std::size_t> PtyTerminal::failedStep() const {
    std::lock_guard lock(mutex_);
    return failedStep_;
}

std::optional<termios> PtyTerminal::lineSettings() const {
    std::lock_guard lock(mutex_);
    termios t{};
    // On Linux the master reports the slave's settings too, so it serves when no peer is held.
    // After a hang-up both are -1 and the result is empty.
    int fd = peer_ >= 0 ? peer_ : master_;
    if (fd < 0 || ::tcgetattr(fd, &t) != 0) return std::nullopt;
    return t;
}

}  // namespace vyn::test
