// Starting another program and waiting for its end: the one place posix_spawn
// is called, for the tools (vyn-discover's doctor, vyn-testbed), the demo, the
// test kit's child processes and the tests. Needs nothing but the C library,
// so a shipped tool links it without taking the rest of the kit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyn::test {

struct SpawnOptions {
    // The child's standard output and error: a descriptor of ours, put in
    // their place, or -1 to share this process's own.
    int out = -1;
    int err = -1;
    int in = -1;                       // the child's standard input: a descriptor of ours, or
    bool inputFromNull = true;         // (in < 0) from /dev/null, else this process's
    std::string cwd;                   // empty: this process's
    bool searchPath = false;           // argv[0] is a name looked up in PATH, not a path
    std::vector<std::string> dropEnv;  // variables (names) the child does not inherit
};

// Starts argv (argv[0] names the program) with the standard streams of
// options, no other descriptor of this process, and no signal blocked. The
// child's pid, or -1 with the reason (an errno value) in *error.
pid_t spawnProcess(const std::vector<std::string> &argv, const SpawnOptions &options,
                   int *error = nullptr);

// A wait status as one number: the exit code, 128 + n for a child killed by
// signal n, -1 for anything else.
int exitCodeOf(int status);

// Waits (through EINTR) for the child to end: its exitCodeOf, or -1 when it
// cannot be waited for.
int waitExit(pid_t pid);

struct Collected {
    int exitCode = -1;  // exitCodeOf; -1 also when the program could not start
    std::string out;
};
// Runs argv to its end, its standard output collected (its standard error
// too, in the same stream, when withErrors), at most limit bytes kept; the
// rest is read and dropped. Standard input is /dev/null.
Collected runCollect(const std::vector<std::string> &argv, bool withErrors,
                     std::size_t limit = SIZE_MAX);

}  // namespace vyn::test
