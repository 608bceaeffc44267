// Helpers shared by the IP tests: the log lines of one test, the activated
// file in the sandbox home, open descriptors.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "VynUtilities.h"

namespace vyn::test {

// Moves the open log to a file of the test's own; messages() gives its lines
// without the time prefix.
class LogCapture {
  public:
    LogCapture() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        path_ = "/tmp/ip-log-" + name + ".txt";
        // The load hook opened the default log; moving it keeps it open.
        EXPECT_NE(g_fLogFile, nullptr);
        EXPECT_EQ(setVynUtilitiesLogPath(path_.c_str(), static_cast<int>(path_.size())), 1);
    }
    std::vector<std::string> messages() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            const auto tab = line.find('\t');
            out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
        }
        return out;
    }

  private:
    std::string path_;
};

inline std::string home() {
    passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_dir : "";
}

inline void writeActivatedFile(const std::string &contents) {
    const std::string dir = home() + "/.QuenduroMarquetile";
    ::mkdir(dir.c_str(), 0777);
    std::ofstream(dir + "/MarquetileLinux.txt", std::ios::binary | std::ios::trunc) << contents;
}

inline void removeActivatedFile() {
    ::unlink((home() + "/.QuenduroMarquetile/MarquetileLinux.txt").c_str());
}

inline int openDescriptors() {
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (const dirent *e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// The UDP counter of datagrams the kernel dropped for want of room in a
// socket's receive buffer, for the whole network namespace; -1 when
// /proc/net/snmp cannot be read.
inline long udpReceiveBufferErrors() {
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    while (std::getline(in, names)) {
        if (names.rfind("Udp: ", 0) != 0) continue;
        if (!std::getline(in, values)) return -1;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "RcvbufErrors") return std::stol(value);
        return -1;
    }
    return -1;
}

// Every open descriptor of the process with what it refers to.
inline std::vector<std::pair<int, std::string>> descriptorTargets() {
    std::vector<std::pair<int, std::string>> out;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (const dirent *e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0)
                out.emplace_back(std::atoi(e->d_name), target);
        }
        ::closedir(d);
    }
    return out;
}

}  // namespace vyn::test
