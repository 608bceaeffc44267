/*
 * Makes chosen system and allocator calls fail on demand, and counts the blocks, threads and
 * descriptors still held, so tests can check error paths for leaks. A test arms a kind of call on
 * its own thread; each wrapper asks shouldFail() first and then either reports a typical error or
 * passes the call on to the real function. Armed state is thread-local, except for one global
 * switch that fails allocations on threads started through the wrapped pthread_create. Block and
 * thread counts are shared by all threads, while descriptors are read afresh from /proc.
 */
#include "fault.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <unordered_set>

extern "C" {
// The names follow the linker's --wrap option: a reference to malloc is bound to __wrap_malloc,
// and __real_malloc reaches the original. Each wrapped symbol therefore needs its own --wrap flag
// at link time.
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void __real_free(void *);
char *__real_strdup(const char *);
int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
int __real_pthread_join(pthread_t, void **);
int __real_pthread_detach(pthread_t);
int __real_socket(int, int, int);
int __real_bind(int, const struct sockaddr *, socklen_t);
int __real_open(const char *, int, ...);
int __real_open64(const char *, int, ...);
FILE *__real_fopen(const char *, const char *);
FILE *__real_fopen64(const char *, const char *);
ssize_t __real_write(int, const void *, size_t);
int __real_fsync(int);
int __real_fchmod(int, mode_t);
int __real_close(int);
int __real_rename(const char *, const char *);
int __real_linkat(int, const char *, int, const char *, int);
}

namespace vyn::test {
namespace {

constexpr int kKinds = 13;
// Link must stay the last enumerator, as the array size is derived from it. A new kind of call
// needs kKinds raised as well.
static_assert(kKinds == static_cast<int>(Call::Link) + 1, "one slot per kind of call");

// Fault state of one thread, indexed by kind of call. A value of 0 or more in countdown is the
// number of calls still let through before one fails. The initializer must list a -1 for every
// kind: an omitted entry would be 0 and make the first call of that kind fail.
struct ThreadState {
    // -1: not armed, -2: fail every call, -3: kill the process at the next call
    long countdown[kKinds] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    long seen[kKinds] = {};
    bool fired[kKinds] = {};
    bool queryThread = false;
};
thread_local ThreadState t_state;
// Atomic because the test's thread sets it while other threads read it in shouldFail().
std::atomic<bool> g_failQueryThreads{false};
std::atomic<long> g_unjoined{0};

// The tracking set allocates from the real malloc directly, so tracking never
// re-enters the wrappers nor uses up an armed operator new fault.
template <class T>
struct RealAllocator {
    using value_type = T;
    // The converting constructor lets unordered_set rebind the allocator from its element type to
    // its internal node and bucket types.
    RealAllocator() = default;
    template <class U>
    RealAllocator(const RealAllocator<U> &) {}
    // Aborts instead of throwing: a real shortage of memory here would otherwise look like an
    // injected fault.
    T *allocate(std::size_t n) {
        void *p = __real_malloc(n * sizeof(T));
        if (!p) std::abort();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t) { __real_free(p); }
    // The allocator holds no state, so memory from one instance may be released through another.
    template <class U>
    bool operator==(const RealAllocator<U> &) const {
        return true;
    }
};
using LiveSet =
    std::unordered_set<void *, std::hash<void *>, std::equal_to<void *>, RealAllocator<void *>>;

// Guards both the set and its creation on first use.
std::mutex g_liveMutex;
LiveSet *g_live = nullptr;

// Call with g_liveMutex held. The set is built on first use, since a wrapped malloc may run before
// this file's globals are initialized, and it is never destroyed, so blocks freed during process
// exit can still be looked up. Placement new keeps its creation away from the replaced operator
// new.
LiveSet &live() {
    if (!g_live) {
        void *place = __real_malloc(sizeof(LiveSet));
        if (!place) std::abort();
        g_live = ::new (place) LiveSet;
    }
    return *g_live;
}

void track(void *p) {
    if (!p) return;
    std::lock_guard<std::mutex> lock(g_liveMutex);
    live().insert(p);
}

// A pointer that was never tracked, such as a block allocated inside the C library, is simply not
// found.
void untrack(void *p) {
    if (!p) return;
    std::lock_guard<std::mutex> lock(g_liveMutex);
    live().erase(p);
}

// Decides whether the current call must fail, and counts it if its kind is armed. With
// failNth(call, 2) the countdown goes 2, 1, 0: two calls pass, the third fails, and the kind
// disarms itself, leaving seen at 3.
bool shouldFail(Call call) {
    const int k = static_cast<int>(call);
    ThreadState &s = t_state;
    // This switch comes before the countdown, so failures it causes appear in neither calls() nor
    // fired().
    if (call == Call::Malloc && s.queryThread && g_failQueryThreads.load()) return true;
    if (s.countdown[k] == -1) return false;
    // SIGKILL cannot be caught, so no handler, destructor or stdio flush runs. The process ends
    // before the real call is made, leaving files as they were at that point.
    if (s.countdown[k] == -3) ::kill(::getpid(), SIGKILL);
    ++s.seen[k];
    if (s.countdown[k] == -2) {
        s.fired[k] = true;
        return true;
    }
    if (s.countdown[k]-- == 0) {
        s.countdown[k] = -1;
        s.fired[k] = true;
        return true;
    }
    return false;
}

// Packs the caller's start routine and argument into the single pointer that pthread_create passes
// on.
struct Trampoline {
    void *(*start)(void *);
    void *arg;
};

// Copies and frees the trampoline before running the routine, which may leave through
// pthread_exit() and never return here. The mark is set first so that even the routine's first
// allocation can be failed.
void *startQueryThread(void *p) {
    Trampoline t = *static_cast<Trampoline *>(p);
    __real_free(p);
    t_state.queryThread = true;
    return t.start(t.arg);
}

}  // namespace

// n counts from zero: 0 fails the next call and a negative n disarms. It affects only the calling
// thread, and clears the counters of the previous run.
void failNth(Call call, long n) {
    const int k = static_cast<int>(call);
    t_state.countdown[k] = n < 0 ? -1 : n;
    t_state.seen[k] = 0;
    t_state.fired[k] = false;
}

// Stays in force until disarmed or armed anew, unlike failNth(), which fails a single call.
void failAll(Call call) {
    const int k = static_cast<int>(call);
    t_state.countdown[k] = -2;
    t_state.seen[k] = 0;
    t_state.fired[k] = false;
}

void killAt(Call call) { t_state.countdown[static_cast<int>(call)] = -3; }

// Leaves the counters alone, so calls() and fired() can still be read afterwards.
void disarm(Call call) { t_state.countdown[static_cast<int>(call)] = -1; }

// Clears the countdowns of the calling thread only, but the query-thread switch for the whole
// process.
void disarmAll() {
    for (int k = 0; k < kKinds; ++k) t_state.countdown[k] = -1;
    g_failQueryThreads = false;
}

// Counts calls made while the kind was armed, including the one that failed. Arming with an n too
// large to be reached therefore measures how many calls an operation makes.
long calls(Call call) { return t_state.seen[static_cast<int>(call)]; }
bool fired(Call call) { return t_state.fired[static_cast<int>(call)]; }
void failOnQueryThreads(bool on) { g_failQueryThreads = on; }
// Threads created through the wrapper and not yet joined or detached; one that has finished but
// was not joined still counts.
long unjoinedThreads() { return g_unjoined.load(); }

std::size_t liveBlocks() {
    std::lock_guard<std::mutex> lock(g_liveMutex);
    return live().size();
}

namespace {

// Inodes of this network namespace's Unix-domain sockets.
std::unordered_set<unsigned long> unixSocketInodes() {
    std::unordered_set<unsigned long> inodes;
    std::FILE *f = __real_fopen("/proc/net/unix", "re");  // never an armed fault
    if (!f) return inodes;
    char line[512];
    if (std::fgets(line, sizeof line, f)) {  // header
        while (std::fgets(line, sizeof line, f)) {
            unsigned long inode = 0;
            // Num RefCount Protocol Flags Type St Inode [Path]
            if (std::sscanf(line, "%*s %*s %*s %*s %*s %*s %lu", &inode) == 1) inodes.insert(inode);
        }
    }
    std::fclose(f);
    return inodes;
}

}  // namespace

// Maps each open descriptor to its link target, leaving out Unix-domain sockets and the descriptor
// used for the listing itself. If /proc/self/fd cannot be opened, the map is empty.
Descriptors descriptorSet() {
    const std::unordered_set<unsigned long> unix = unixSocketInodes();
    Descriptors fds;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return fds;
    const int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        // Skips "." and "..", and the directory stream's own descriptor, which is closed again
        // before the caller sees the result.
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink() does not write a NUL; the zeroed buffer and the byte held back supply it.
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;  // closed meanwhile
        unsigned long inode = 0;
        // Sockets have targets such as "socket:[12345]", whose number is the inode looked up in
        // the set.
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && unix.count(inode)) continue;
        fds.emplace(std::atoi(e->d_name), target);
    }
    closedir(d);
    return fds;
}

int openDescriptors() { return static_cast<int>(descriptorSet().size()); }

// Returns a line for each descriptor whose target is now open more often than before, or an empty
// string if there is none. If a log was descriptor 3 and is now 5, the counts are 1 and 1 and
// nothing is reported; were both open, both would be listed with "2 open, 1 before".
std::string descriptorsAddedSince(const Descriptors &before) {
    // By target, not by number: a descriptor the library closes and opens
    // again (the log) may come back under another number while one of the
    // fixtures' own is open, and is still the same one.
    std::map<std::string, int> was;
    for (const auto &entry : before) ++was[entry.second];
    const auto added = [&] {
        std::map<std::string, int> now;
        const Descriptors fds = descriptorSet();
        for (const auto &entry : fds) ++now[entry.second];
        std::string out;
        for (const auto &[fd, target] : fds) {
            const auto it = was.find(target);
            const int had = it == was.end() ? 0 : it->second;
            if (now[target] > had)
                out += std::to_string(fd) + " -> " + target + " (" + std::to_string(now[target]) +
                       " open, " + std::to_string(had) + " before)\n";
        }
        return out;
    };
    std::string now = added();
    // Descriptors may be closed a little late by other threads, so a difference is checked again
    // every 10 ms, up to 1000 times or about ten seconds. The wait ends as soon as nothing is left
    // over.
    for (int i = 0; i < 1000 && !now.empty(); ++i) {
        usleep(10000);
        now = added();
    }
    return now;
}

// Unfiltered listing for failure messages: unlike descriptorSet(), it includes Unix-domain sockets
// and the descriptor of the listing itself, and shows an unreadable target as "?".
std::string describeDescriptors() {
    std::string out;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) std::strcpy(target, "?");
        out += std::string(e->d_name) + " -> " + target + "\n";
    }
    closedir(d);
    return out;
}

}  // namespace vyn::test

using vyn::test::Call;
using vyn::test::shouldFail;

extern "C" {

// Shares one countdown with calloc, realloc and strdup, so the n of failNth(Call::Malloc, n) runs
// over all four in the order they are called.
void *__wrap_malloc(size_t n) {
    if (shouldFail(Call::Malloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __real_malloc(n);
    vyn::test::track(p);
    return p;
}

void *__wrap_calloc(size_t n, size_t size) {
    if (shouldFail(Call::Malloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __real_calloc(n, size);
    vyn::test::track(p);
    return p;
}

// An injected failure leaves the old block allocated and tracked, as realloc promises when it
// fails; the caller still has to free it.
void *__wrap_realloc(void *old, size_t n) {
    if (shouldFail(Call::Malloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __real_realloc(old, n);
    if (p) {
        vyn::test::untrack(old);
        vyn::test::track(p);
    }
    return p;
}

char *__wrap_strdup(const char *s) {
    if (shouldFail(Call::Malloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    char *p = __real_strdup(s);
    vyn::test::track(p);
    return p;
}

// Untracking comes first: once the block is really freed, another thread may be given the same
// address and track it, and a later erase would remove that thread's entry.
void __wrap_free(void *p) {
    vyn::test::untrack(p);
    __real_free(p);
}

// Thread functions return the error code instead of setting errno. The trampoline comes from the
// real malloc, so it neither uses up a fault nor shows in liveBlocks(). The new thread frees it;
// if creation fails, it is freed here.
int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                          void *arg) {
    if (shouldFail(Call::Thread)) return EAGAIN;
    auto *t = static_cast<vyn::test::Trampoline *>(__real_malloc(sizeof(vyn::test::Trampoline)));
    if (!t) return EAGAIN;
    t->start = start;
    t->arg = arg;
    int rc = __real_pthread_create(thread, attr, vyn::test::startQueryThread, t);
    if (rc != 0)
        __real_free(t);
    else
        ++vyn::test::g_unjoined;
    return rc;
}

int __wrap_pthread_join(pthread_t thread, void **result) {
    int rc = __real_pthread_join(thread, result);
    if (rc == 0) --vyn::test::g_unjoined;
    return rc;
}

// A detached thread can no longer be joined, so it leaves the count just as a joined one does.
int __wrap_pthread_detach(pthread_t thread) {
    int rc = __real_pthread_detach(thread);
    if (rc == 0) --vyn::test::g_unjoined;
    return rc;
}

int __wrap_socket(int domain, int type, int protocol) {
    if (shouldFail(Call::Socket)) {
        errno = EMFILE;
        return -1;
    }
    return __real_socket(domain, type, protocol);
}

int __wrap_bind(int fd, const struct sockaddr *address, socklen_t length) {
    if (shouldFail(Call::Bind)) {
        errno = EADDRINUSE;
        return -1;
    }
    return __real_bind(fd, address, length);
}

// The mode is a variadic argument that has to be fetched and passed on by hand, since the real
// function cannot see this call's argument list.
int __wrap_open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (shouldFail(Call::Open)) {
        errno = EMFILE;
        return -1;
    }
    return __real_open(path, flags, mode);
}

// Code built for large files refers to the 64-bit name. Both names draw on the same countdown, as
// fopen and fopen64 do on theirs.
int __wrap_open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (shouldFail(Call::Open)) {
        errno = EMFILE;
        return -1;
    }
    return __real_open64(path, flags, mode);
}

FILE *__wrap_fopen(const char *path, const char *mode) {
    if (shouldFail(Call::Fopen)) {
        errno = EMFILE;
        return nullptr;
    }
    return __real_fopen(path, mode);
}

FILE *__wrap_fopen64(const char *path, const char *mode) {
    if (shouldFail(Call::Fopen)) {
        errno = EMFILE;
        return nullptr;
    }
    return __real_fopen64(path, mode);
}

// Nothing is written on an injected failure, as if the disk were full from the first byte.
ssize_t __wrap_write(int fd, const void *data, size_t n) {
    if (shouldFail(Call::Write)) {
        errno = ENOSPC;
        return -1;
    }
    return __real_write(fd, data, n);
}

int __wrap_fsync(int fd) {
    if (shouldFail(Call::Fsync)) {
        errno = EIO;
        return -1;
    }
    return __real_fsync(fd);
}

int __wrap_fchmod(int fd, mode_t mode) {
    if (shouldFail(Call::Fchmod)) {
        errno = EPERM;
        return -1;
    }
    return __real_fchmod(fd, mode);
}

// The descriptor is really closed even when failure is reported, as Linux does on EIO; otherwise
// each injected fault would itself leak one. errno is set after the real close, which might
// overwrite it.
int __wrap_close(int fd) {
    if (shouldFail(Call::Close)) {
        __real_close(fd);
        errno = EIO;
        return -1;
    }
    return __real_close(fd);
}

// Fails before anything is renamed, so both paths keep their state.
int __wrap_rename(const char *from, const char *to) {
    if (shouldFail(Call::Rename)) {
        errno = EXDEV;
        return -1;
    }
    return __real_rename(from, to);
}

int __wrap_linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
    if (shouldFail(Call::Link)) {
        errno = ENOENT;
        return -1;
    }
    return __real_linkat(fromDir, from, toDir, to, flags);
}

}  // extern "C"

// Every form of the global operator new, so a C++ container anywhere in the
// library can be made to fail. Backed by the real malloc: the C-allocator
// count above stays about the library's own malloc blocks.
namespace {
void *allocate(std::size_t n) {
    if (shouldFail(Call::New)) throw std::bad_alloc();
    // operator new must return a non-null pointer even for size 0, while malloc(0) may return
    // null, so at least one byte is requested.
    void *p = __real_malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void *allocateAligned(std::size_t n, std::align_val_t a) {
    if (shouldFail(Call::New)) throw std::bad_alloc();
    void *p = nullptr;
    // posix_memalign() rejects alignments smaller than a pointer, so a request for 4 is raised to
    // 8 on a 64-bit system. Its blocks can be released with free(), which is why the aligned
    // deletes need no special case.
    if (posix_memalign(&p, std::max(sizeof(void *), static_cast<std::size_t>(a)), n ? n : 1) != 0)
        throw std::bad_alloc();
    return p;
}
}  // namespace

void *operator new(std::size_t n) { return allocate(n); }
void *operator new[](std::size_t n) { return allocate(n); }
// allocate() reports failure by throwing, and an exception leaving a noexcept function would
// terminate the program, so it is turned into null here.
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void *operator new(std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void *operator new[](std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
// Every form of delete must release through the real free, matching where the news get their
// memory. Size and alignment are not needed for that, and the tracking set is not touched because
// these blocks were never entered in it.
void operator delete(void *p) noexcept { __real_free(p); }
void operator delete[](void *p) noexcept { __real_free(p); }
void operator delete(void *p, std::size_t) noexcept { __real_free(p); }
void operator delete[](void *p, std::size_t) noexcept { __real_free(p); }
void operator delete(void *p, std::align_val_t) noexcept { __real_free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { __real_free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { __real_free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { __real_free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { __real_free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { __real_free(p); }
