// Child processes for vyn-testbed, the demo and the tests: run a program with
// its output captured (or passed through), with a time limit; started through
// the spawn helper (spawn.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vyn::test {

struct RunResult {
    int exitCode = -1;  // the child's exit code; 128 + n when killed by signal n
    std::string out, err;
    bool timedOut = false;  // killed after the time limit
};

// Runs argv (argv[0] is a path) in cwd (empty: this process's). Standard
// input is /dev/null. stderrTty: the child's stderr is a PTY (as a terminal
// would be) instead of a pipe.
RunResult runCapture(const std::vector<std::string> &argv,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     const std::string &cwd = "", bool stderrTty = false);
// The same with the child's output going to this process's stdout/stderr.
int runInherit(const std::vector<std::string> &argv,
               std::chrono::milliseconds timeout = std::chrono::seconds(30),
               const std::string &cwd = "");

// A child that keeps running (vyn-discover watch): its stdout is read line by
// line; stderr is captured.
class Child {
  public:
    Child(const std::vector<std::string> &argv, const std::string &cwd = "");  // throws
    ~Child();  // kills and reaps a child still running
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Waits for the next line of stdout (without its newline). False on time
    // out or end of output.
    bool readLine(std::string &line, std::chrono::milliseconds timeout);
    void signal(int sig);
    // Waits for the exit and returns the code (128 + n for signal n); -1 on
    // time out (the child is then still running).
    int wait(std::chrono::milliseconds timeout);
    const std::string &err();  // stderr read so far

  private:
    void pump(int timeoutMs);
    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    std::string outBuf_, errBuf_;
    int status_ = -1;
};

}  // namespace vyn::test
