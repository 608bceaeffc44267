// What the writers of the activated-terminal file may store.
#include "store/stored_values.h"

namespace vyn::store {

bool readsBack(std::string_view value) {
    // The explicit length 4 keeps the NUL in the set; without it the view would stop before that
    // byte.
    return value.find_first_of(std::string_view(";\n\r\0", 4)) == std::string_view::npos;
}

std::optional<std::string> devicePathOfPort(std::string_view port) {
    constexpr std::string_view kDev = "/dev/";
    std::string_view name = port;
    if (name.substr(0, kDev.size()) == kDev) name.remove_prefix(kDev.size());
    // Catches "/tmp/x", and also "/dev//x", whose remainder is "/x".
    if (!name.empty() && name.front() == '/') return std::nullopt;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        // Whole components are compared, so "a/../b" is refused while "a..b" passes.
        if (name.substr(start, end - start) == "..") return std::nullopt;
        // After the last component this gives size + 1, which ends the loop.
        start = end + 1;
    }
    return std::string(kDev) + std::string(name);
}

}  // namespace vyn::store
