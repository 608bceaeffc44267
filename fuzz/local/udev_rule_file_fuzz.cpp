// The whole alias step on a rule file of arbitrary content: line splitting
// (newlines, a last line without one, NUL bytes, very long lines) and the map
// it fills, where the last line for a product wins. The properties file is
// fixed: the fuzzer must not choose which path is opened (it could name a
// device). Everything is written inside the sandbox only: a private /tmp as
// the working directory and the tmpfs over /etc/udev/rules.d.
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "VynUtilities.h"
#include "fuzz_check.h"
#include "local/udev_rules.h"
#include "testkit/files.h"
#include "testkit/sandbox_guard.h"

extern std::map<std::string, std::string> portSymb;

namespace {

// throws when it cannot write, which aborts the run as a broken check would
using vyn::test::writeFile;

constexpr const char *kRuleName = "99-vyn-fuzz.rules";
constexpr const char *kRulePath = "/etc/udev/rules.d/99-vyn-fuzz.rules";

bool onTmpfs(const char *path) {
    struct statfs fs {};
    return statfs(path, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

std::map<std::string, std::string> referenceMap(const std::string &file) {
    std::map<std::string, std::string> map;
    std::size_t start = 0;
    while (start < file.size()) {
        std::size_t end = file.find('\n', start);
        if (end == std::string::npos) end = file.size();
        std::string line;
        for (char c : file.substr(start, end - start)) {
            if (c != ' ') line += c;
        }
        start = end + 1;
        if (line.size() < 2 || line[0] == '#') continue;
        const std::string productMatch = "ATTRS{idProduct}==\"";
        const std::size_t p = line.find(productMatch);
        if (p == std::string::npos || line.size() - (p + productMatch.size()) < 4) continue;
        const std::string linkMatch = "SYMLINK+=\"";
        const std::size_t s = line.find(linkMatch);
        if (s == std::string::npos) continue;
        const std::size_t quote = line.find('"', s + linkMatch.size());
        if (quote == std::string::npos) continue;
        map[line.substr(p + productMatch.size(), 4)] =
            line.substr(s + linkMatch.size(), quote - (s + linkMatch.size()));
    }
    return map;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The guard has checked /tmp and the home; the rules directory must be the
    // sandbox's own too before anything is written there.
    if (!onTmpfs("/tmp") || !vyn::test::inPrivateEtc("/etc/udev/rules.d")) {
        std::fprintf(stderr,
                     "udev_rule_file_fuzz: /tmp is not a private tmpfs or /etc/udev/rules.d is "
                     "not in the sandbox's /etc\n");
        std::_Exit(2);
    }
    FUZZ_CHECK(chdir("/tmp") == 0);
    writeFile("vynutilities.properties", std::string("udevRuleFile=") + kRuleName + "\n");
    // One line per rule line would fill the tmpfs over a long run.
    setVynUtilitiesLogPath("/dev/null", 9);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string file(reinterpret_cast<const char *>(data), size);
    writeFile(kRulePath, file);
    portSymb.clear();
    FUZZ_CHECK(vyn::local::parseUdevRule());
    FUZZ_CHECK(portSymb == referenceMap(file));
    portSymb.clear();
    return 0;
}
