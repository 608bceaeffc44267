/*
 * Puts a simulated serial port into a held state, or one that only looks held, for tests of how a
 * search treats busy ports. For each state holdPort combines a child process, a lock file or both,
 * and describes the holder in a text that stays empty when the port should still count as free.
 * The child reports over a pipe once it is ready and lasts until its input is closed; a lock file
 * lasts as long as its object. The returned PortHeld must therefore outlive the search under test.
 */
#include "port_holder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "testkit/sandbox_guard.h"
#include "testkit/spawn.h"

namespace vyn::test {

std::string ptyOfNode(const std::string &node) {
    const char *dir = std::getenv("UMOCKDEV_DIR");
    if (!dir) throw std::runtime_error("no umockdev testbed");
    // Both "ttyACM0" and "/dev/ttyACM0" lead to the same link below the testbed directory.
    const std::string path = std::string(dir) + (node.rfind("/dev/", 0) == 0 ? "" : "/dev/") + node;
    char link[4096];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) throw std::runtime_error("no PTY behind " + path);
    // readlink writes no terminating NUL, so its result supplies the length.
    return std::string(link, static_cast<std::size_t>(n));
}

PortHolder::PortHolder(Hold how, const std::string &ptyPath) {
    const char *mode = how == Hold::Flock ? "flock" : how == Hold::Exclusive ? "exclusive" : "none";
    int in[2], out[2];
    // Close-on-exec keeps in[1] out of spawned programs; an inherited copy would hold the pipe
    // open after end() closes input_, and the holder would see no end of file.
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe");
    }
    std::vector<std::string> args = {VYN_PORT_HOLDER, mode};
    if (how != Hold::Process) args.push_back(ptyPath);
    SpawnOptions options;
    options.in = in[0];
    options.out = out[1];
    options.dropEnv = {"LD_PRELOAD"};  // the holder opens the PTY itself, not umockdev's node
    int rc = 0;
    pid_ = spawnProcess(args, options, &rc);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    if (pid_ < 0) {
        ::close(out[0]);
        ::close(input_);
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    }
    std::string said;
    pollfd p{out[0], POLLIN, 0};
    char buf[128];
    // The 20 seconds apply to each wait, not to the whole loop. A child that exits early ends it
    // at once, since the parent has closed its own copy of out[1] and read returns 0.
    while (said.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (said != "ready\n") {
        // The destructor does not run when a constructor throws, so the child is ended and reaped
        // here.
        end();
        throw std::runtime_error("the port holder says: " + said);
    }
}

PortHolder::~PortHolder() { end(); }

// Closes the input before waiting, because waitpid has no time limit and the closed pipe is what
// tells the holder to leave. Both members are reset to -1, which makes a second call do nothing.
void PortHolder::end() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

// The child is reaped before its number is returned; as a zombie it would still count as an
// existing process.
pid_t endedProcessId() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    if (pid < 0) throw std::runtime_error("fork");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid;
}

LockFile::LockFile(const std::string &name, const std::string &contents)
    : path_("/run/lock/" + name) {
    // Comes before the open, so that a refusal leaves /run/lock untouched.
    requireLockSandbox();
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + path_);
}

LockFile::~LockFile() { ::unlink(path_.c_str()); }

// The number is right-aligned in ten columns: 1234 becomes six spaces, "1234" and a line end.
std::string LockFile::hdb(long pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

// Four raw bytes in the host's byte order: 1234 is D2 04 00 00 on a little-endian machine.
std::string LockFile::binary(long pid) {
    const std::int32_t id = static_cast<std::int32_t>(pid);
    std::string bytes(sizeof id, '\0');
    std::memcpy(bytes.data(), &id, sizeof id);
    return bytes;
}

const char *toString(PortState state) {
    switch (state) {
        case PortState::LockFile:
            return "LockFile";
        case PortState::BinaryLockFile:
            return "BinaryLockFile";
        case PortState::Flock:
            return "Flock";
        case PortState::Exclusive:
            return "Exclusive";
        case PortState::StaleLockFile:
            return "StaleLockFile";
        case PortState::OwnLockFile:
            return "OwnLockFile";
    }
    return "?";
}

PortHeld holdPort(PortState state, const std::string &node) {
    PortHeld held;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is kept whole.
    const std::string name = "LCK.." + node.substr(node.rfind('/') + 1);
    switch (state) {
        case PortState::LockFile:
        case PortState::BinaryLockFile:
            held.holder = std::make_unique<PortHolder>(Hold::Process);
            held.lock = std::make_unique<LockFile>(
                name, state == PortState::LockFile ? LockFile::hdb(held.holder->pid())
                                                   : LockFile::binary(held.holder->pid()));
            // Tests compare this text with the logged message, so its wording must match the
            // library's exactly.
            held.what = "process " + std::to_string(held.holder->pid()) + " (lock file /run/lock/" +
                        name + ")";
            break;
        case PortState::Flock:
            held.holder = std::make_unique<PortHolder>(Hold::Flock, ptyOfNode(node));
            held.what = "a flock on another descriptor";
            break;
        case PortState::Exclusive:
            held.holder = std::make_unique<PortHolder>(Hold::Exclusive, ptyOfNode(node));
            held.what = "exclusive mode (open: EBUSY)";
            break;
        case PortState::StaleLockFile:
            // With no holder text set, the tests expect the port to be queried as usual.
            held.lock = std::make_unique<LockFile>(name, LockFile::hdb(endedProcessId()));
            break;
        case PortState::OwnLockFile:
            held.lock = std::make_unique<LockFile>(name, LockFile::hdb(::getpid()));
            break;
    }
    return held;
}

}  // namespace vyn::test
