// Port aliases from udev rules.
#include "local/udev_rules.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "frame/file_owners.h"
#include "frame/log.h"

std::map<std::string, std::string> portSymb;

namespace vyn::local {
namespace {

constexpr std::string_view kProductMatch = "ATTRS{idProduct}==\"";
constexpr std::string_view kLinkMatch = "SYMLINK+=\"";
constexpr std::size_t kProductLength = 4;
constexpr std::size_t kSkippedPrefix = 13;
constexpr std::size_t kShortestLine = 19;

using File = vyn::frame::UniqueFile;

// "e": close-on-exec, so a host that forks and execs meanwhile inherits nothing.
File openForReading(const char *path) { return File(std::fopen(path, "re")); }

enum class Read { Line, End, Error };

// One line without its newline, taken from the stream's buffer in one call
// rather than a character at a time. End: nothing left; Error: the stream
// failed (a directory opened as a file fails here; a line cut short by a
// failed read is dropped) or the line did not fit in memory.
Read readLine(std::FILE *f, std::string &line) {
    line.clear();
    char *buffer = nullptr;
    std::size_t capacity = 0;
    errno = 0;
    const ssize_t got = ::getline(&buffer, &capacity, f);
    std::unique_ptr<char, decltype(&std::free)> owner(buffer, &std::free);
    if (got < 0 || std::ferror(f)) {
        if (std::ferror(f) || errno == ENOMEM) return Read::Error;
        return Read::End;
    }
    std::size_t length = static_cast<std::size_t>(got);
    if (length > 0 && buffer[length - 1] == '\n') --length;
    try {
        line.assign(buffer, length);
    } catch (const std::bad_alloc &) {
        return Read::Error;
    }
    return Read::Line;
}

// One rule line, from removing its spaces to storing its pair; a failure
// here costs that line alone.
void takeRuleLine(const std::string &line) {
    try {
        std::optional<RuleAlias> rule = parseRuleLine(line);
        if (!rule) return;
        portSymb[rule->product] = rule->alias;
        LogMessage("New symbLink %s", vyn::frame::LogText(rule->alias).c_str());
    } catch (...) {
        LogMessage("parse catch error");
    }
}

}  // namespace

std::optional<std::string> ruleFileName(std::string_view propertiesLine) {
    if (propertiesLine.size() < kShortestLine) return std::nullopt;
    return std::string(propertiesLine.substr(kSkippedPrefix));
}

std::optional<RuleAlias> parseRuleLine(std::string_view line) {
    std::string text;
    text.reserve(line.size());
    for (char c : line)
        if (c != ' ') text.push_back(c);
    if (text.size() < 2 || text[0] == '#') return std::nullopt;

    std::string_view t = text;
    std::size_t product = t.find(kProductMatch);
    if (product == std::string_view::npos) return std::nullopt;
    product += kProductMatch.size();
    // The four characters are taken whatever they are, a closing quote included.
    if (t.size() - product < kProductLength) return std::nullopt;

    std::size_t link = t.find(kLinkMatch);
    if (link == std::string_view::npos) return std::nullopt;
    link += kLinkMatch.size();
    std::size_t close = t.find('"', link);
    if (close == std::string_view::npos) return std::nullopt;

    return RuleAlias{std::string(t.substr(product, kProductLength)),
                     std::string(t.substr(link, close - link))};
}

bool parseUdevRule() {
    try {
        File properties = openForReading(kPropertiesFile);
        if (!properties) {
            LogMessage("No properties file");
            return false;
        }
        LogMessage("--- parseUdevRule: properties file finded ---");
        std::string first;
        if (readLine(properties.get(), first) == Read::Error) return false;

        std::string path = kRulesDir;
        if (std::optional<std::string> name = ruleFileName(first)) {
            path += *name;
            LogMessage("Try to read udev file %s", vyn::frame::LogText(path).c_str());
        }
        // A short line leaves the rules directory itself as the path: it opens,
        // its first read fails, and the step ends with no alias added.
        File rules = openForReading(path.c_str());
        if (!rules) {
            LogMessage("No udev rules");
            return false;
        }
        LogMessage("--- parseUdevRule: rule file finded ---");
        std::string line;
        while (readLine(rules.get(), line) == Read::Line) {
            LogMessage("udev line found = %s", vyn::frame::LogText(line).c_str());
            takeRuleLine(line);
        }
        LogMessage("%d symbLink found", static_cast<int>(portSymb.size()));
        return true;
    } catch (...) {
        // Out of memory around the properties line: no aliases this time.
        return false;
    }
}

}  // namespace vyn::local
