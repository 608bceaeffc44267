// The activated-terminal file: location from the user database, the reading
// grammar, and whole-file reads and writes.
#include "store/store.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "frame/log.h"

namespace vyn::store {

KeyValues parseKeyValues(std::string_view text) {
    KeyValues table;
    for (;;) {
        auto eq = text.find('=');
        if (eq == std::string_view::npos) break;
        std::string_view key = text.substr(0, eq);
        text.remove_prefix(eq + 1);
        std::string_view value = text;
        auto semi = text.find(';');
        if (semi != std::string_view::npos) {
            value = text.substr(0, semi);
            text.remove_prefix(semi + 1);
        }
        // emplace keeps an existing entry: the first occurrence of a key wins.
        table.emplace(std::string(key), std::string(value));
    }
    return table;
}

std::optional<int> parseDecimalInt(std::string_view text) {
    std::size_t i = 0;
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (i < text.size() && space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<std::string> realUserHome() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
    for (;;) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd *found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && size < (1u << 20)) {
            size *= 2;
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] == '\0') return std::nullopt;
        return std::string(found->pw_dir);
    }
}

std::string directoryPath(const std::string &home) { return home + kDirSuffix; }
std::string filePath(const std::string &home) { return home + kFileSuffix; }

std::optional<std::string> readWholeFile(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "re");
    if (!f) return std::nullopt;
    std::string text;
    char chunk[4096];
    try {
        std::size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
    } catch (...) {
        std::fclose(f);
        throw;
    }
    std::fclose(f);
    return text;
}

std::optional<std::string> readActivatedFile(std::size_t pathLimit) {
    auto home = realUserHome();
    if (!home) return std::nullopt;
    std::string path = filePath(*home);
    if (pathLimit != 0 && path.size() + 1 > pathLimit) return std::nullopt;
    return readWholeFile(path);
}

void createProjectDirectory(const std::string &home) {
    if (::mkdir(directoryPath(home).c_str(), 0777) == 0)
        LogMessage("Create project dir: OK");
    else
        LogMessage("Create project dir: KO (Maybe directory already exists)");
}

bool writeActivatedLine(const std::string &path, const std::string &line) {
    std::FILE *f = std::fopen(path.c_str(), "we");
    if (!f) return false;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
    std::fclose(f);
    return true;
}

}  // namespace vyn::store
