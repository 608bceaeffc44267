// The load and unload hooks, seen from a host that loads the built library.
// Each scenario runs in a child process so that every load is a first load.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <list>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kLog[] = "/tmp/VYNUtilities.txt";

std::vector<std::string> messages(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        auto tab = line.find('\t');
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return out;
}

// Runs body in a child; the child's exit code is the number of the first
// failed check (0 when all passed).
int inChild(const std::function<int()> &body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

using List = std::list<std::string>;

TEST(Hooks, LoadWritesBannerAndSeedsSixtyFourPairsUnloadClosesEverything) {
    int rc = inChild([] {
        std::remove(kLog);
        void *lib = ::dlopen(VYN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return 1;
        auto **list = static_cast<List **>(::dlsym(lib, "_Z14g_vid_pid_listB5cxx11"));
        auto **logFile = static_cast<FILE **>(::dlsym(lib, "g_fLogFile"));
        auto *logPath = static_cast<char *>(::dlsym(lib, "g_fLogPath"));
        auto load = reinterpret_cast<void (*)()>(::dlsym(lib, "_Z7my_loadv"));
        auto unload = reinterpret_cast<void (*)()>(::dlsym(lib, "_Z9my_unloadv"));
        if (!list || !logFile || !logPath || !load || !unload) return 2;
        if (!*list || (*list)->size() != 64) return 3;
        if (!*logFile || std::string(logPath) != kLog) return 4;
        auto lines = messages(kLog);
        if (lines.size() != 65 || lines[0] != "VYNUtilities: DllMain attached") return 5;
        for (int i = 1; i <= 64; ++i)
            if (lines[i].rfind("Add Authorized VID/PID 0x", 0) != 0) return 6;

        // A second load keeps the open log (no truncation) and the list.
        FILE *before = *logFile;
        load();
        if (*logFile != before || (*list)->size() != 64) return 7;
        lines = messages(kLog);
        if (lines.size() != 66 || lines[65] != "VYNUtilities: DllMain attached") return 8;

        unload();
        if (*logFile != nullptr || *list != nullptr) return 9;
        lines = messages(kLog);
        if (lines.back() != "VYNUtilities: DllMain detached") return 10;
        load();  // back to a loaded state before the real unload
        if (!*list || (*list)->size() != 64) return 11;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Hooks, LogThatCannotOpenAtLoadStaysClosed) {
    int rc = inChild([] {
        std::remove(kLog);
        if (::mkdir(kLog, 0755) != 0) return 1;  // the default log cannot be opened
        void *lib = ::dlopen(VYN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return 2;
        auto **logFile = static_cast<FILE **>(::dlsym(lib, "g_fLogFile"));
        auto set =
            reinterpret_cast<int (*)(const char *, int)>(::dlsym(lib, "setVynUtilitiesLogPath"));
        auto **list = static_cast<List **>(::dlsym(lib, "_Z14g_vid_pid_listB5cxx11"));
        if (!logFile || !set || !list) return 3;
        if (*logFile != nullptr) return 4;
        if (!*list || (*list)->size() != 64) return 5;  // the list does not depend on the log
        if (set("/tmp/elsewhere.txt", 18) != 1) return 6;
        if (*logFile != nullptr) return 7;
        struct stat st {};
        if (::stat("/tmp/elsewhere.txt", &st) == 0) return 8;  // nothing opened, nothing written
        ::rmdir(kLog);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Hooks, LoadTruncatesAnOldLog) {
    int rc = inChild([] {
        { std::ofstream(kLog) << "old line from an earlier run\n"; }
        void *lib = ::dlopen(VYN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return 1;
        auto lines = messages(kLog);
        if (lines.empty() || lines[0] != "VYNUtilities: DllMain attached") return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// VYN_LOG_FILE, read by the load hook: a path is stored and opened (or, if it
// cannot be opened, logging is off); empty or too long, logging is off. The
// default log is never opened, touched or truncated then.
struct EnvCase {
    const char *name;
    std::string value;
    bool opens;
    std::string storedPath;  // g_fLogPath after the load
};

TEST(Hooks, LogFileFromTheEnvironment) {
    const std::string longest = "/tmp/" + std::string(250, 'l');  // 255 characters
    const EnvCase cases[] = {
        {"a path", "/tmp/chosen.log", true, "/tmp/chosen.log"},
        {"255 characters", longest, true, longest},
        {"256 characters", longest + "x", false, kLog},
        {"empty", "", false, kLog},
        {"a path that cannot be opened", "/tmp/a-directory", false, "/tmp/a-directory"},
    };
    ::mkdir("/tmp/a-directory", 0755);
    for (const EnvCase &c : cases) {
        SCOPED_TRACE(c.name);
        int rc = inChild([&c] {
            { std::ofstream(kLog) << "a host's line\n"; }
            if (::setenv("VYN_LOG_FILE", c.value.c_str(), 1) != 0) return 1;
            void *lib = ::dlopen(VYN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
            if (!lib) return 2;
            auto **logFile = static_cast<FILE **>(::dlsym(lib, "g_fLogFile"));
            auto *logPath = static_cast<char *>(::dlsym(lib, "g_fLogPath"));
            auto **list = static_cast<List **>(::dlsym(lib, "_Z14g_vid_pid_listB5cxx11"));
            if (!logFile || !logPath || !list) return 3;
            if ((*logFile != nullptr) != c.opens) return 4;
            if (std::string(logPath) != c.storedPath) return 5;
            if (!*list || (*list)->size() != 64) return 6;
            if (c.opens) {
                auto lines = messages(c.value);
                if (lines.size() != 65 || lines[0] != "VYNUtilities: DllMain attached") return 7;
            }
            std::ifstream in(kLog);
            std::stringstream kept;
            kept << in.rdbuf();
            if (kept.str() != "a host's line\n") return 8;  // the default log left alone
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
    ::rmdir("/tmp/a-directory");
    std::remove(kLog);
}

}  // namespace
