// The UUCP lock file's name and contents.
#include "serial/lock_file.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace vyn::serial {
namespace {

// Builds a lock file's name from a device path and reads a process id out of a lock file's bytes,
// working only on the text passed in and opening no file.
std::string_view fileName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool blank(char c) { return c == ' ' || c == '\t'; }
bool whiteSpace(char c) { return blank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<long> lockFilePid(std::string_view contents) {
    // Four bytes without a zero among them, such as "123\n", are taken as ASCII and go on to the
    // digit scan.
    if (contents.size() == 4 && contents.find('\0') != std::string_view::npos) {
        std::int32_t id = 0;
        std::memcpy(&id, contents.data(), sizeof id);
        if (id <= 0) return std::nullopt;
        return static_cast<long>(id);
    }
    std::size_t i = 0;
    while (i < contents.size() && blank(contents[i])) ++i;
    const std::size_t digits = i;
    long id = 0;
    for (; i < contents.size() && contents[i] >= '0' && contents[i] <= '9'; ++i) {
        id = id * 10 + (contents[i] - '0');
        // Checked after each digit, so a long run of digits ends here before id can overflow a
        // 64-bit long.
        if (id > INT_MAX) return std::nullopt;
    }
    if (i == digits || id == 0) return std::nullopt;
    // "12x" is refused, while "12 user" gives 12.
    if (i < contents.size() && !whiteSpace(contents[i])) return std::nullopt;
    return id;
}

std::string lockFileName(std::string_view devicePath) {
    const std::string_view name = fileName(devicePath);
    return name.empty() ? std::string() : "LCK.." + std::string(name);
}

}  // namespace vyn::serial
