// Ports held by another program, as the tests meet them: a holder process
// (port_holder_main.cpp) that takes a PTY's flock or exclusive mode, or only
// lives so that a lock file can name it, and lock files in the sandbox's
// private /run/lock.
//
//   Testbed tb; tb.addRs232Ports();
//   PtyTerminal t(tb.masterFd("ttyS1"), {...});     // before exclusive mode
//   PortHolder h(Hold::Exclusive, ptyOfNode("ttyS1"));
//   ... the library must not write to ttyS1 ...
//
// A terminal that holds its peer must be made before exclusive mode is set:
// the peer's open is refused afterwards, like every other.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace vyn::test {

enum class Hold {
    Process,    // holds nothing: a live process id for a lock file
    Flock,      // flock(LOCK_EX) on its own descriptor
    Exclusive,  // TIOCEXCL
};

// The PTY a umockdev node ("ttyS1" or "/dev/ttyS1") stands for: /dev/pts/N.
std::string ptyOfNode(const std::string &node);

class PortHolder {
  public:
    // Starts the holder without the umockdev preload and returns once it
    // holds ptyPath (unused for Hold::Process). Throws on failure.
    explicit PortHolder(Hold how, const std::string &ptyPath = {});
    ~PortHolder();  // ends the holder; its hold goes with it
    PortHolder(const PortHolder &) = delete;
    PortHolder &operator=(const PortHolder &) = delete;

    pid_t pid() const { return pid_; }

  private:
    void end();
    pid_t pid_ = -1;
    int input_ = -1;  // the holder's standard input: closing it ends the holder
};

// The id of a process that has ended.
pid_t endedProcessId();

// A lock file /run/lock/<name> with the given contents, removed by the
// destructor. Checks first that /run/lock is the sandbox's own (throws
// nothing: refuses to run, exit code 2, otherwise).
class LockFile {
  public:
    LockFile(const std::string &name, const std::string &contents);
    ~LockFile();
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    // The HDB form ("%10d\n") and the old 4-byte binary form.
    static std::string hdb(long pid);
    static std::string binary(long pid);

  private:
    std::string path_;
};

// The ways a port is held, and the lock files that do not hold it, for the
// tables of the search and activation tests.
enum class PortState {
    LockFile,        // HDB lock naming a live process
    BinaryLockFile,  // the old binary form, naming a live process
    Flock,
    Exclusive,
    StaleLockFile,  // naming a process that has ended: free
    OwnLockFile,    // naming this process: free
};

const char *toString(PortState state);

struct PortHeld {
    std::unique_ptr<PortHolder> holder;
    std::unique_ptr<LockFile> lock;
    // What the library's log line names ("port held by <what>"); empty for
    // a port that stays free.
    std::string what;
};

// Puts the umockdev node ("ttyS1", "ttyACM0") in that state. For
// Exclusive, the node's simulated terminal must exist already.
PortHeld holdPort(PortState state, const std::string &node);

}  // namespace vyn::test
