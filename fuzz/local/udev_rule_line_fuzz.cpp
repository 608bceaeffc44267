// One line of the udev rule file that the properties file names: a file any
// administrator (or a careless package) writes. Compared with a literal
// reading of the rule: spaces removed; short lines and comments skipped; the
// four characters after the first product match; the link name after the
// first link match up to the next double quote.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "local/udev_rules.h"

namespace {

std::optional<vyn::local::RuleAlias> referenceRule(const std::string &raw) {
    std::string line;
    for (char c : raw) {
        if (c != ' ') line += c;
    }
    if (line.size() < 2 || line[0] == '#') return std::nullopt;
    const std::string productMatch = "ATTRS{idProduct}==\"";
    const std::size_t p = line.find(productMatch);
    if (p == std::string::npos || line.size() - (p + productMatch.size()) < 4) return std::nullopt;
    const std::string product = line.substr(p + productMatch.size(), 4);
    const std::string linkMatch = "SYMLINK+=\"";
    const std::size_t s = line.find(linkMatch);
    if (s == std::string::npos) return std::nullopt;
    const std::size_t start = s + linkMatch.size();
    const std::size_t quote = line.find('"', start);
    if (quote == std::string::npos) return std::nullopt;
    return vyn::local::RuleAlias{product, line.substr(start, quote - start)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string line(reinterpret_cast<const char *>(data), size);
    const std::optional<vyn::local::RuleAlias> got = vyn::local::parseRuleLine(line);
    const std::optional<vyn::local::RuleAlias> want = referenceRule(line);
    FUZZ_CHECK(got.has_value() == want.has_value());
    if (got) {
        FUZZ_CHECK(got->product == want->product);
        FUZZ_CHECK(got->alias == want->alias);
        FUZZ_CHECK(got->product.size() == 4);
    }
    return 0;
}
