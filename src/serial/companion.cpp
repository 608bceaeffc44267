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
#include <optional>
#include <string>

#include "frame/log.h"
#include "serial/exchange.h"
#include "serial/port_lock.h"
#include "serial/tty.h"

namespace vyn::serial {
namespace {

// Owns the open device: restores the saved settings (when there are any and
// they were changed), gives up the query's hold on the port and closes it, on
// every way out of the query.
class OpenTty {
  public:
    explicit OpenTty(TtyOps &ops) : ops_(ops) {}
    ~OpenTty() { close(); }
    OpenTty(const OpenTty &) = delete;
    OpenTty &operator=(const OpenTty &) = delete;

    void own(int fd) { fd_ = fd; }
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
    int fd_ = -1;
    bool restore_ = false;
    termios saved_{};
    PortHold hold_;
};

void logHeld(const char *path, const std::string &what) {
    LogMessage("ERROR: (getCompanionName %s): port held by %s", vyn::frame::LogText(path).c_str(),
               vyn::frame::LogText(what).c_str());
}

// Opens a port no other program holds, refuses anything but a character
// device, and takes the query's own hold on it. VYN_OK with tty owning the
// descriptor, or the code to return (the line already logged).
int openAndHold(TtyOps &ops, const char *path, OpenTty &tty) {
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
    tty.own(fd);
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
    return VYN_OK;
}

// 115200 raw for the exchange; the settings found are kept to be put back.
void setLine(TtyOps &ops, OpenTty &tty) {
    termios settings{};
    if (ops.getAttr(tty.fd(), &settings) == 0) tty.keepForRestore(settings);
    setQueryLine(settings);
    ops.flushInput(tty.fd());
    ops.setAttr(tty.fd(), &settings);
}

// The request out; false (the line logged) when it cannot be written.
bool send(TtyOps &ops, int fd, const char *path) {
    const SendOutcome sent = sendRequest(ops, fd);
    if (!sent.failed) return true;
    LogMessage("ERROR: (getCompanionName %s): fail to request:%d/%d",
               vyn::frame::LogText(path).c_str(), static_cast<int>(sent.result), sent.error);
    return false;
}

// The reply, each piece logged with all received so far.
void collect(TtyOps &ops, int fd, const char *path, Reply &reply) {
    collectReply(ops, fd, reply, [path](const Reply &so) {
        LogMessage("INFO: (getCompanionName %s): receive:%d/%s", vyn::frame::LogText(path).c_str(),
                   static_cast<int>(so.received), vyn::frame::LogText(so.text).c_str());
    });
}

// The result the reply gives, and the name when it holds one.
int judge(const char *path, const Reply &reply, std::string &name) {
    if (reply.received == 0) {
        if (reply.last < 0) {
            LogMessage("ERROR: (getCompanionName %s): Unable to read port com %d %d",
                       vyn::frame::LogText(path).c_str(), static_cast<int>(reply.last),
                       reply.lastErrno);
            return VYN_ERR_READ_PORT;
        }
        LogMessage("ERROR: (getCompanionName %s): Nothing to read",
                   vyn::frame::LogText(path).c_str());
        return VYN_ERR_NOTHING_RECEIVED;
    }
    std::string found = extractCompanionName(reply.text);
    if (found.empty()) {
        LogMessage("ERROR: (getCompanionName %s): Name is null", vyn::frame::LogText(path).c_str());
        return VYN_ERR_GENERIC;
    }
    LogMessage("getCompanionName %s: Name=(%s)", vyn::frame::LogText(path).c_str(),
               vyn::frame::LogText(found).c_str());
    name = std::move(found);
    return VYN_OK;
}

}  // namespace

int queryCompanionName(TtyOps &ops, const char *path, std::string &name) {
    OpenTty tty(ops);
    if (int code = openAndHold(ops, path, tty); code != VYN_OK) return code;
    setLine(ops, tty);
    if (!send(ops, tty.fd(), path)) return VYN_ERR_WRITE_PORT;
    Reply reply;
    collect(ops, tty.fd(), path, reply);
    // Closed (settings back, hold given up) before the verdict is logged.
    tty.close();
    return judge(path, reply, name);
}

int getCompanionName(const char *devicePath, std::string &name) {
    return queryCompanionName(systemTtyOps(), devicePath, name);
}

}  // namespace vyn::serial
