// Fault injection for the hardening tests, through link-time wrappers: a test
// binary linked with -Wl,--wrap=<call> for the calls below sends every call
// that the library's (statically linked) objects and the test code make to a
// wrapper here, which passes it on to the real call unless a fault is armed.
// No seam in the library is needed; the calls libc or libstdc++ make among
// themselves are not affected. C++ allocation goes through a replaced global
// operator new, which does reach every new in the process.
//
//   vyn::test::failNth(Call::Malloc, 3);   // the 4th malloc from here on fails
//   ... code under test ...
//   bool hit = vyn::test::fired(Call::Malloc);
//
// failNth arms the calling thread only, so the test framework's own threads and
// fixtures are left alone. failOnQueryThreads arms every thread that the
// library starts through pthread_create (the background name queries).
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace vyn::test {

enum class Call {
    Malloc,  // malloc, calloc, realloc, strdup
    New,     // global operator new (every form): throws std::bad_alloc
    Thread,  // pthread_create: EAGAIN
    Socket,  // socket: EMFILE
    Bind,    // bind: EADDRINUSE
    Open,    // open, open64: EMFILE
    Fopen,   // fopen, fopen64: EMFILE
    Write,   // write: ENOSPC
    Fsync,   // fsync: EIO
    Fchmod,  // fchmod: EPERM
    Close,   // close: EIO (the descriptor is closed all the same, as Linux does)
    Rename,  // rename: EXDEV
    Link,    // linkat: ENOENT (as without /proc)
};

// The n-th next call of that kind on this thread fails (0: the very next);
// every other call passes. Resets the call count and the fired flag.
void failNth(Call call, long n);
// Every call of that kind on this thread fails until disarm(call).
void failAll(Call call);
// The next call of that kind on this thread kills the process (SIGKILL), as a
// power cut or an administrator would stop it there: for forked children.
void killAt(Call call);
void disarm(Call call);
void disarmAll();
// Calls of that kind seen on this thread since it was last armed.
long calls(Call call);
// Whether an armed fault of that kind has been injected on this thread.
bool fired(Call call);

// Allocations (Malloc kind) fail on every thread the library starts, until
// cleared. Threads started by the C++ runtime (std::thread) are not affected.
void failOnQueryThreads(bool on);

// Blocks obtained through the wrapped C allocators and not yet freed through
// the wrapped free, on every thread.
std::size_t liveBlocks();

// Descriptors open in this process (entries of /proc/self/fd), not counting
// Unix-domain sockets: the library opens none, while umockdev's preload and its
// testbed worker keep a connection per device node opened, closed at their own
// pace.
int openDescriptors();
// The same descriptors by number, each with what it refers to ("fd -> target"
// as readlink shows it).
using Descriptors = std::map<int, std::string>;
Descriptors descriptorSet();
// The descriptors open now beyond those open in before, compared by what they
// refer to (a target open more often than before counts, whatever the
// numbers), described one a line; empty when there are none. The simulated
// terminals and umockdev open and close descriptors of their own on threads
// of theirs while a test runs, so the answer is settled in both directions:
// one of theirs that closed meanwhile is no concern of the code under test and
// is left out, and one that is new is looked at again until it has gone too or
// ten seconds have passed (a descriptor the code under test leaked stays for
// good).
std::string descriptorsAddedSince(const Descriptors &before);
// "fd -> target" for each of them, for a message when a count differs.
std::string describeDescriptors();

// Threads started through pthread_create by the library (and the test code
// linked with the wrappers) that were neither joined nor detached yet: exact,
// unlike a look at /proc/self/task, where a joined thread may still linger
// for a moment while the kernel tears it down.
long unjoinedThreads();

// Scoped arming, disarmed on every exit path of a test.
struct Armed {
    Armed(Call call, long n) : call_(call) { failNth(call, n); }
    ~Armed() { disarm(call_); }
    Armed(const Armed &) = delete;
    Armed &operator=(const Armed &) = delete;
    Call call_;
};

}  // namespace vyn::test
