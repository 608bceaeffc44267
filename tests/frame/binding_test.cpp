// Hosts that define functions under the names the library exports, linked
// against the built library as real hosts are: the library keeps calling its
// own code (its load hook, its list, its TLV functions).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ip_terminal.h"

extern char **environ;

namespace {

struct HostRun {
    int status = -1;
    std::string out;
};

HostRun runHost(const std::vector<std::string> &args) {
    HostRun r;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc == 0) {
        char chunk[512];
        ssize_t got;
        while ((got = ::read(pipeFds[0], chunk, sizeof chunk)) > 0) r.out.append(chunk, got);
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }
    ::close(pipeFds[0]);
    return r;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(HostBinding, HostsOwnLoadHookDoesNotReplaceTheLibrarysOwn) {
    std::remove("/tmp/VYNUtilities.txt");
    HostRun r = runHost({VYN_HOST_OWN_HOOKS});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "log=open path=/tmp/VYNUtilities.txt pairs=64 hostcalls=0\n");
    const std::string log = readFile("/tmp/VYNUtilities.txt");
    EXPECT_NE(log.find("\tVYNUtilities: DllMain attached\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tVYNUtilities: DllMain detached\n"), std::string::npos) << log;
    std::size_t added = 0;
    for (std::size_t at = 0; (at = log.find("\tAdd Authorized VID/PID ", at)) != std::string::npos;
         ++at)
        ++added;
    EXPECT_EQ(added, 64u);
}

TEST(HostBinding, HostsOwnTlvFunctionsDoNotReplaceThoseOfTheIpSearch) {
    termsim::IpTerminal t;
    t.name = "OWNTLV";
    t.source = "198.51.100.21";
    termsim::IpSimOptions o;
    o.terminals = {t};
    termsim::IpSimulator sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    HostRun r = runHost({VYN_HOST_OWN_TLV, "OWNTLV"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "result=1 count=1 name=OWNTLV hostcalls=0\n");
}

}  // namespace
