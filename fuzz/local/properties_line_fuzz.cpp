// The first line of "vynutilities.properties" in the host's working
// directory: 13 characters of the author's key, then the rule file's name,
// appended to the rules directory as it stands. Compared with the literal
// rule (at least 19 characters, else no name).
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "local/udev_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string line(reinterpret_cast<const char *>(data), size);
    const std::optional<std::string> got = vyn::local::ruleFileName(line);
    if (size < 19) {
        FUZZ_CHECK(!got.has_value());
    } else {
        FUZZ_CHECK(got.has_value() && *got == line.substr(13));
    }
    return 0;
}
