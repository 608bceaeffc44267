// Who holds a serial port, found without opening it or sending it a byte:
// a UUCP lock file of a live process (/run/lock, /var/lock), a flock(2) lock
// (/proc/locks), or a descriptor open on the node (/proc/<pid>/fd: how the
// holders in exclusive mode, TIOCEXCL, and those that take no lock at all are
// seen). The machine is read through HolderSystem; what is read is judged by
// pure functions, unit-tested with a fake.
#pragma once

#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::cli {

struct Holder {
    std::optional<long> pid;  // null: not visible to the caller
    std::string command;      // empty: not known
    std::string user;         // empty: not known
    // "lock file /run/lock/LCK..ttyACM1", "flock", "exclusive mode",
    // "open descriptor"
    std::string how;
    bool visible() const { return pid && !command.empty(); }
};

// "process 4242 (minicom, user pos) through its lock file /run/lock/LCK..x",
// "another user's process (4242) through a flock", "another user's process
// in exclusive mode"; terminal-safe.
std::string describeHolder(const Holder &h);
// {"pid", "command", "user", "how"}, null where not known.
nlohmann::json holderJson(const Holder &h);

// One FLOCK line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 4242 00:05:87 0 EOF"
// (the device's major and minor in hexadecimal, the inode in decimal).
struct FlockLine {
    long pid = 0;  // 0 or below: the kernel could not name it in our pid namespace
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
};
// The granted FLOCK locks; POSIX and OFD locks, and the waiters ("->"), are skipped.
std::vector<FlockLine> parseProcLocks(std::string_view text);

// The node as stat(2) sees it: where its inode lives (a flock names that),
// and the device it is (a descriptor open on it has the same st_rdev).
struct NodeId {
    dev_t dev = 0;
    ino_t ino = 0;
    dev_t rdev = 0;
    bool charDevice = false;
};

struct ProcessFacts {
    std::string command;  // /proc/<pid>/comm, or the base name of argv[0]
    std::string user;     // the owner of /proc/<pid>, by name (or number)
};

// The machine, as the finder reads it.
class HolderSystem {
  public:
    virtual ~HolderSystem() = default;
    virtual std::optional<NodeId> stat(const std::string &node) = 0;
    // The start of a lock file (kLockFileStart bytes); nullopt when there is none.
    virtual std::optional<std::string> readLockFile(const std::string &path) = 0;
    virtual bool alive(long pid) = 0;  // kill(pid, 0) succeeds or says EPERM
    virtual long self() = 0;
    virtual long parentOf(long pid) = 0;  // 0 when not known
    virtual std::string procLocks() = 0;
    virtual std::vector<long> processes() = 0;  // the numeric entries of /proc
    // What pid's descriptors are open on (stat of each, the file not opened
    // again); nullopt when its fd folder cannot be read.
    virtual std::optional<std::vector<NodeId>> openFiles(long pid) = 0;
    // nullopt when /proc/<pid> cannot be read.
    virtual std::optional<ProcessFacts> process(long pid) = 0;
};
HolderSystem &systemHolders();

// What the caller already knows of a port.
enum class Known {
    Nothing,    // a search did not list it: held or not
    Flock,      // the doctor's own flock was refused
    Exclusive,  // its open failed with EBUSY
};

struct HolderQuery {
    std::string node;  // "/dev/ttyACM1" (a bare name is taken under /dev)
    Known known = Known::Nothing;
};

// What was seen of one port, and the choice made from it.
struct HolderEvidence {
    Known known = Known::Nothing;
    std::optional<long> lockPid;   // a live process's lock file (not ours)
    std::string lockPath;          // that lock file
    std::optional<long> flockPid;  // a FLOCK on the node's inode (not ours); 0: unnamed
    std::vector<long> openers;     // processes with a descriptor on the node (not ours),
                                   // those that started this one last
    bool someFoldersUnreadable = false;
};
// The holder to report, without its command and user (filled by the
// caller). The lock file first (it names the program that owns the port),
// then the flock, then a descriptor. nullopt: nothing holds it that can be
// told; a port known to be held then has an invisible holder when some fd
// folders could not be read.
std::optional<Holder> chooseHolder(const HolderEvidence &e);

// A lock file of the node that a live process other than this one owns: its
// process id and path; the lock folders in order.
struct LiveLock {
    long pid = 0;
    std::string path;
};
std::optional<LiveLock> liveLockFile(HolderSystem &sys, const std::string &node);

// The holders of the ports: lock files and /proc/locks for each, then one
// walk of /proc/*/fd for all those still unexplained, where a descriptor
// holds the port when it is open on the node's inode or on a character
// device of the node's st_rdev. Keyed by query.node.
std::map<std::string, Holder> findHolders(HolderSystem &sys, const std::vector<HolderQuery> &ports);

// A port a search could not ask because another program holds it.
struct HeldPort {
    std::string transport;  // "usb", "rs232"
    std::string port;       // "/dev/ttyACM1"
    Holder holder;
};
// "usb search: /dev/ttyACM1 was not asked: held by process 4242 (minicom,
// user pos) through its lock file /run/lock/LCK..ttyACM1"
std::string heldMessage(const HeldPort &h);
nlohmann::json heldJson(const std::vector<HeldPort> &held);

}  // namespace vyn::cli
