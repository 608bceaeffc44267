// Whether another program holds a serial port, by the conventions Linux serial
// programs keep, and the hold the name query itself takes on a port while it
// talks to it. Internal to the library.
//
// A port is held when
//  - a UUCP lock file "LCK..<name>" in /run/lock or /var/lock names a live
//    process other than this one (HDB form: the process id in ASCII, or in
//    the old form as a 4-byte binary integer). A lock naming a process that
//    no longer exists is stale and ignored (and left where it is: the library
//    never writes the lock folder). A lock file that gives no process id, or
//    cannot be read, holds the port: it may be one whose owner has created
//    it and not yet written its id. <name> is the file name of the path
//    asked, and also that of the node the open descriptor names when it
//    differs (an alias such as /dev/posterm is locked under the node's name,
//    ttyACM0, by the programs that use the node);
//  - its open gives EBUSY, or TIOCGEXCL reports exclusive mode, which a
//    process with CAP_SYS_ADMIN opens through without an error;
//  - flock(LOCK_EX | LOCK_NB) fails with EWOULDBLOCK: another descriptor
//    holds its flock. flock locks belong to the open file, so a descriptor
//    of the host process itself (its own session with that terminal) holds
//    the port as much as another program's.
// Processes that keep a port open without any lock are not looked for: the
// walk of /proc that would find them costs tens of milliseconds a search on a
// machine with a few hundred processes (bench/serial/README.md).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "serial/lock_file.h"
#include "serial/tty.h"

namespace vyn::serial {

// What holds the port by a lock file of devicePath's name, as the log names
// it ("process 1234 (lock file /run/lock/LCK..ttyS1)"), or nullopt when no
// lock file holds it.
std::optional<std::string> lockFileHolder(TtyOps &ops, std::string_view devicePath);

// What an open that failed with EBUSY means for a tty.
inline constexpr const char *kHeldOpenBusy = "exclusive mode (open: EBUSY)";

// The query's own hold on one open port: its flock, and exclusive mode where
// the tty takes it (umockdev's nodes refuse it; the port is asked all the
// same), so that no other program joins the port during the exchange.
class PortHold {
  public:
    // Takes the hold on fd, open on devicePath. nullopt when taken;
    // otherwise what holds the port (as the log names it: the lock file of
    // the node fd is open on, a flock, exclusive mode), and nothing is kept.
    std::optional<std::string> take(TtyOps &ops, int fd, std::string_view devicePath);
    // Clears exclusive mode (when take set it) and drops the flock, keeping
    // errno. Before the close: exclusive mode would otherwise outlive it on a
    // tty that another program keeps open.
    void release(TtyOps &ops, int fd) noexcept;

  private:
    bool locked_ = false;
    bool exclusive_ = false;
};

}  // namespace vyn::serial
