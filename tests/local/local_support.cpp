/*
 * Gives each local-port test its own log and working directory, and writes the files that the
 * library reads from fixed places. A test calls freshLog first, which points the library's log at
 * a file named after that test; logMessages then reads back whatever g_fLogPath names at that
 * moment. WorkDir switches the process's working directory for its lifetime, so properties written
 * through it are found by relative name.
 */
#include "local_support.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "VynUtilities.h"

namespace vyn::test {

// Cuts at the first tab only, so a line "stamp\ta\tb" yields "a\tb"; a line without a tab is kept
// whole.
std::vector<std::string> logMessages() {
    std::ifstream in(g_fLogPath, std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        std::size_t tab = line.find('\t');
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return out;
}

// Needs a running test, since current_test_info() is null outside one. A failed ASSERT leaves only
// this function, and the calling test goes on.
void freshLog() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char &c : name)
        if (c == '/') c = '_';  // parameterised names carry slashes
    std::string path = "/tmp/log-" + name;
    ASSERT_EQ(setVynUtilitiesLogPath(path.c_str(), static_cast<int>(path.size())), 1);
    ASSERT_NE(g_fLogFile, nullptr);
}

int countMessage(const std::vector<std::string> &messages, const std::string &text) {
    int n = 0;
    for (const std::string &m : messages) n += m == text;
    return n;
}

// mkdtemp replaces the X characters in place, hence the writable array. getcwd with a null buffer
// allocates the result, which is freed here after copying.
WorkDir::WorkDir() {
    char tmpl[] = "/tmp/local-cwd-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
    char *cwd = ::getcwd(nullptr, 0);
    if (cwd) {
        previous_ = cwd;
        std::free(cwd);
    }
    if (::chdir(path_.c_str()) != 0) throw std::runtime_error("chdir");
}

// A destructor must not throw, so a failed return to the old directory ends the process instead of
// letting later tests run in the wrong one.
WorkDir::~WorkDir() {
    if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) std::abort();
}

void WorkDir::writeProperties(const std::string &text) const {
    writeFile(path_ + "/vynutilities.properties", text);
}

void writeRules(const WorkDir &dir, const std::string &fileName, const std::string &rules) {
    writeFile("/etc/udev/rules.d/" + fileName, rules);
    dir.writeProperties("udevRuleFile=" + fileName + "\n");
}

namespace {
// Asks the password database rather than the HOME variable. pw_dir points into buf, so the path is
// copied into the returned string before buf goes away.
std::string home() {
    passwd pw{}, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) != 0 || !res || !pw.pw_dir)
        throw std::runtime_error("no home");
    return pw.pw_dir;
}
}  // namespace

void writeActivated(const std::string &line) {
    std::string dir = home() + "/.QuenduroMarquetile";
    ::mkdir(dir.c_str(), 0777);
    writeFile(dir + "/MarquetileLinux.txt", line);
}

void removeActivated() {
    std::string file = home() + "/.QuenduroMarquetile/MarquetileLinux.txt";
    ::unlink(file.c_str());
}

}  // namespace vyn::test

// umockdev's testbed answers its preload from a worker thread, and it and GLib
// synchronise through futexes that ThreadSanitizer cannot see (they are not
// instrumented). Races reported with one of their frames in either stack are
// theirs; everything else is still reported.
extern "C" const char *__tsan_default_suppressions() {
    return "race:libumockdev.so\n"
           "race:libumockdev-preload.so\n"
           "race:libglib-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgobject-2.0.so\n";
}
