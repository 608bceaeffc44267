/*
 * Starts child programs through posix_spawn with chosen standard streams, working folder and
 * environment, and turns their wait status into a single exit number. The collecting function
 * builds on the other two steps: it spawns with a pipe as output, reads that pipe to its end and
 * only then reaps the child. Failures come back as return values, not exceptions.
 */
#include "testkit/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>

extern char **environ;

namespace vyn::test {

pid_t spawnProcess(const std::vector<std::string> &argv, const SpawnOptions &options, int *error) {
    // What an empty argv reports, since nothing is then spawned.
    int failed = EINVAL;
    pid_t pid = -1;
    if (!argv.empty()) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child performs these actions in the order they are added. The copies onto 0, 1 and 2
        // must precede the closing of higher descriptors, which would otherwise close their
        // sources.
        if (options.in >= 0)
            posix_spawn_file_actions_adddup2(&actions, options.in, STDIN_FILENO);
        else if (options.inputFromNull)
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (options.out >= 0)
            posix_spawn_file_actions_adddup2(&actions, options.out, STDOUT_FILENO);
        if (options.err >= 0)
            posix_spawn_file_actions_adddup2(&actions, options.err, STDERR_FILENO);
        if (!options.cwd.empty())
            posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
        // Only the three standard streams go to the program: descriptors that
        // a library of ours opened without close-on-exec (umockdev's PTY
        // masters, for one) would hand it the simulated ports.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        // Nor does it inherit a signal mask: a caller may block signals
        // around the spawn (to hand them on to the child without a gap).
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        // Without this flag the mask set above is ignored.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char *> env;
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            // "A=b=c" gives the name "A". An entry without '=' counts as a name in full.
            const std::string name = entry.substr(0, entry.find('='));
            if (std::find(options.dropEnv.begin(), options.dropEnv.end(), name) ==
                options.dropEnv.end())
                env.push_back(*e);
        }
        // The list holds pointers into environ itself, not into the loop's temporary copies, and
        // must end in a null pointer.
        env.push_back(nullptr);
        failed = options.searchPath
                     ? posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data())
                     : posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    // posix_spawn returns its error number rather than setting errno, so that value is passed on.
    if (failed == 0) return pid;
    if (error) *error = failed;
    return -1;
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a child killed by SIGKILL (9) gives 137, the same as one
    // that exits with 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int waitExit(pid_t pid) {
    int status = 0;
    // A signal handled in the caller may interrupt the wait, which is then repeated. Other errors
    // give -1, such as a child already reaped.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return exitCodeOf(status);
}

Collected runCollect(const std::vector<std::string> &argv, bool withErrors, std::size_t limit) {
    Collected c;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return c;
    SpawnOptions options;
    options.out = pipeFds[1];
    if (withErrors) options.err = pipeFds[1];
    const pid_t pid = spawnProcess(argv, options);
    // As long as this process held the write end, read() below would never report the end of the
    // output.
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return c;
    }
    char buf[4096];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Output past the limit is read but dropped, so the child never blocks on a full pipe.
        // With a limit of 5000, two reads of 4096 append 4096 and then 904 bytes.
        if (c.out.size() < limit)
            c.out.append(buf, std::min(static_cast<std::size_t>(n), limit - c.out.size()));
    }
    close(pipeFds[0]);
    // Waiting before the pipe is drained could hang, with the child stuck writing and this process
    // stuck waiting.
    c.exitCode = waitExit(pid);
    return c;
}

}  // namespace vyn::test
