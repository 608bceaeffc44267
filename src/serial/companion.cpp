// Serial name query: "ATI\r" out, the text before "OK" back.
//
// Two departures from a bare probe, both so that a query cannot harm what the
// path names:
//  - after opening, anything that is not a character device is refused (the
//    request would otherwise overwrite the first bytes of a regular file
//    named by mistake): the descriptor is closed and the result is VYN_ERR_OPEN_PORT (9), with the
//    usual open-failure line carrying ENOTTY (or fstat's errno);
//  - the line settings that tcgetattr read are put back before every close
//    that follows the change to 115200 raw, so a port that another program is
//    using keeps its settings. HUPCL stays cleared as the query set it, so the
//    close never drops the modem lines.
// The descriptor is opened close-on-exec, so a host that forks during a search
// does not inherit the port.
//
// Nothing is written to a port that another program holds (serial/port_lock.h
// says how that is told): the lock file of the path asked is looked at before
// the open; that of the node the descriptor is open on, the flock and
// exclusive mode right after it. A held port gives VYN_ERR_OPEN_PORT (9) with
// "ERROR: (getCompanionName <path>): port held by <what>". While it asks a
// free port the query holds the port's flock and sets exclusive mode where
// the tty takes it; both are cleared, after the settings are put back, before
// the close.
#include "serial/companion.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "frame/log.h"
#include "serial/port_lock.h"
#include "serial/tty.h"

namespace vyn::serial {
namespace {

constexpr char kRequest[] = "ATI\r";
constexpr std::size_t kRequestSize = sizeof kRequest - 1;
constexpr int kSendAttempts = 3;
constexpr long kSendWaitUs = 10000;
constexpr int kReceivePasses = 4;
constexpr long kReceiveWaitUs = 50000;
constexpr std::size_t kReplyBuffer = 256;

// Owns the open device: restores the saved settings (when there are any and
// they were changed), gives up the query's hold on the port and closes it, on
// every way out of the query.
class OpenTty {
  public:
    OpenTty(TtyOps &ops, int fd) : ops_(ops), fd_(fd) {}
    ~OpenTty() { close(); }
    OpenTty(const OpenTty &) = delete;
    OpenTty &operator=(const OpenTty &) = delete;

    int fd() const { return fd_; }
    std::optional<std::string> hold(const char *path) { return hold_.take(ops_, fd_, path); }
    void keepForRestore(const termios &saved) {
        saved_ = saved;
        saved_.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        restore_ = true;
    }
    void close() {
        if (fd_ < 0) return;
        int keptErrno = errno;  // the caller may still log errno of its last call
        if (restore_) ops_.setAttr(fd_, &saved_);
        hold_.release(ops_, fd_);
        ops_.close(fd_);
        fd_ = -1;
        errno = keptErrno;
    }

  private:
    TtyOps &ops_;
    int fd_;
    bool restore_ = false;
    termios saved_{};
    PortHold hold_;
};

void logHeld(const char *path, const std::string &what) {
    LogMessage("ERROR: (getCompanionName %s): port held by %s", vyn::frame::LogText(path).c_str(),
               vyn::frame::LogText(what).c_str());
}

}  // namespace

std::string extractCompanionName(std::string_view reply) {
    auto nul = reply.find('\0');
    if (nul != std::string_view::npos) reply = reply.substr(0, nul);
    std::string text;
    text.reserve(reply.size());
    for (char c : reply)
        if (c != '\r') text.push_back(c);
    std::string name;
    name.reserve(text.size());
    for (char c : text)
        if (c != '\n') name.push_back(c);
    auto ok = name.find("OK");
    if (ok != std::string::npos) name.resize(ok);
    return name;
}

int queryCompanionName(TtyOps &ops, const char *path, std::string &name) {
    if (auto holder = lockFileHolder(ops, path)) {
        logHeld(path, *holder);
        return VYN_ERR_OPEN_PORT;
    }
    int fd = ops.open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EBUSY) {
            logHeld(path, kHeldOpenBusy);
            return VYN_ERR_OPEN_PORT;
        }
        LogMessage("ERROR: (getCompanionName %s): Unable to open port com %d",
                   vyn::frame::LogText(path).c_str(), errno);
        return VYN_ERR_OPEN_PORT;
    }
    OpenTty tty(ops, fd);
    int isChar = ops.isCharDevice(fd);
    if (isChar != 1) {
        LogMessage("ERROR: (getCompanionName %s): Unable to open port com %d",
                   vyn::frame::LogText(path).c_str(), isChar < 0 ? errno : ENOTTY);
        return VYN_ERR_OPEN_PORT;
    }
    if (auto holder = tty.hold(path)) {
        logHeld(path, *holder);
        return VYN_ERR_OPEN_PORT;
    }

    termios settings{};
    bool haveSettings = ops.getAttr(fd, &settings) == 0;
    if (haveSettings) tty.keepForRestore(settings);
    settings.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    settings.c_iflag = IGNPAR;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    // glibc keeps the speeds in fields of their own as well; these calls only
    // set those and leave c_cflag at the value above.
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    ops.flushInput(fd);
    ops.setAttr(fd, &settings);

    for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
        bool writable = false;
        int r = ops.wait(fd, true, kSendWaitUs, &writable);
        if (r < 0) {
            LogMessage("ERROR: (getCompanionName %s): fail to request:%d/%d",
                       vyn::frame::LogText(path).c_str(), r, errno);
            return VYN_ERR_WRITE_PORT;
        }
        if (!writable) continue;
        ssize_t w = ops.write(fd, kRequest, kRequestSize);
        if (w > 0) break;
        if (w < 0 && attempt == kSendAttempts) {
            LogMessage("ERROR: (getCompanionName %s): fail to request:%d/%d",
                       vyn::frame::LogText(path).c_str(), static_cast<int>(w), errno);
            return VYN_ERR_WRITE_PORT;
        }
    }

    char reply[kReplyBuffer] = {};
    std::size_t received = 0;
    long last = 0;  // result of the last wait or read
    int lastErrno = 0;
    for (int pass = 0; pass < kReceivePasses; ++pass) {
        bool readable = false;
        int r = ops.wait(fd, false, kReceiveWaitUs, &readable);
        last = r;
        lastErrno = errno;
        if (r < 0) break;
        if (!readable) continue;
        ssize_t got = ops.read(fd, reply + received, kReplyBuffer - 1 - received);
        last = static_cast<long>(got);
        lastErrno = errno;
        if (got < 0) {
            if (lastErrno == EAGAIN) continue;
            break;
        }
        received += static_cast<std::size_t>(got);
        LogMessage("INFO: (getCompanionName %s): receive:%d/%s", vyn::frame::LogText(path).c_str(),
                   static_cast<int>(received), vyn::frame::LogText(reply).c_str());
        if (received >= 3 && std::strstr(reply, "OK")) break;
    }
    tty.close();

    if (received == 0) {
        if (last < 0) {
            LogMessage("ERROR: (getCompanionName %s): Unable to read port com %d %d",
                       vyn::frame::LogText(path).c_str(), static_cast<int>(last), lastErrno);
            return VYN_ERR_READ_PORT;
        }
        LogMessage("ERROR: (getCompanionName %s): Nothing to read",
                   vyn::frame::LogText(path).c_str());
        return VYN_ERR_NOTHING_RECEIVED;
    }
    std::string found = extractCompanionName(reply);
    if (found.empty()) {
        LogMessage("ERROR: (getCompanionName %s): Name is null", vyn::frame::LogText(path).c_str());
        return VYN_ERR_GENERIC;
    }
    LogMessage("getCompanionName %s: Name=(%s)", vyn::frame::LogText(path).c_str(),
               vyn::frame::LogText(found).c_str());
    name = std::move(found);
    return VYN_OK;
}

int getCompanionName(const char *devicePath, std::string &name) {
    return queryCompanionName(systemTtyOps(), devicePath, name);
}

}  // namespace vyn::serial
