// The activated-terminal file as read back: its key/value grammar and the
// decimal conversion of "Type" and "UseSsl". The file sits in the user's home
// and anything may have written it. Both functions are compared with a
// literal, independent reading of the grammar, so a divergence (not only a
// crash) is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "store/store.h"

namespace {

// Find "=", key before it; find ";" after it, value before it (or the whole
// rest, which then stays as it is, so the next round goes on from the next
// "="); first occurrence of a key wins.
vyn::store::KeyValues referenceTable(std::string rest) {
    vyn::store::KeyValues table;
    for (;;) {
        const std::size_t eq = rest.find('=');
        if (eq == std::string::npos) return table;
        const std::string key = rest.substr(0, eq);
        rest = rest.substr(eq + 1);
        std::string value;
        const std::size_t semi = rest.find(';');
        if (semi == std::string::npos) {
            value = rest;
        } else {
            value = rest.substr(0, semi);
            rest = rest.substr(semi + 1);
        }
        table.emplace(key, value);  // a key already there keeps its first value
    }
}

// Leading white space ("C" locale isspace), an optional sign, at least one
// digit; digits up to the first non-digit; nullopt outside int.
std::optional<int> referenceDecimal(const std::string &text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 1LL + INT_MAX) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);

    const vyn::store::KeyValues table = vyn::store::parseKeyValues(text);
    FUZZ_CHECK(table == referenceTable(text));

    // Each value the way "Type" and "UseSsl" are converted, and the whole
    // input as one value, since a value is any byte sequence without ";".
    FUZZ_CHECK(vyn::store::parseDecimalInt(text) == referenceDecimal(text));
    for (const auto &[key, value] : table) {
        FUZZ_CHECK(vyn::store::parseDecimalInt(value) == referenceDecimal(value));
    }
    return 0;
}
