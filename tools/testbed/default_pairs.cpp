/*
 * Finds which configured USB terminals have a vendor and product pair outside a table built in at
 * compile time, and produces one line of text for each such pair.
 */
#include "default_pairs.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vyn::testbed {
namespace {

struct Pair {
    uint16_t vendor, product;
};

// Each VYN_VID_PID entry of the included table becomes one initializer of this array.
constexpr Pair kDefaultPairs[] = {
#define VYN_VID_PID(vendor, product) {vendor, product},
#include VYN_VID_PID_TABLE
#undef VYN_VID_PID
};

}  // namespace

// Compares numbers rather than text, so "04AB" and "4ab" are the same vendor.
bool isDefaultPair(const std::string &vendor, const std::string &product) {
    const unsigned long v = std::strtoul(vendor.c_str(), nullptr, 16);
    const unsigned long p = std::strtoul(product.c_str(), nullptr, 16);
    for (const Pair &pair : kDefaultPairs)
        if (pair.vendor == v && pair.product == p) return true;
    return false;
}

std::vector<std::string> notAuthorizedByDefault(const Config &config) {
    std::vector<std::string> lines;
    std::vector<std::string> told;
    for (const auto &u : config.usb) {
        if (isDefaultPair(u.vendor, u.product)) continue;
        char pair[16];
        std::snprintf(pair, sizeof pair, "%04lx:%04lx", std::strtoul(u.vendor.c_str(), nullptr, 16),
                      std::strtoul(u.product.c_str(), nullptr, 16));
        bool again = false;
        // Compares the normalized text, so two terminals sharing a pair give one line, even if
        // their digits differ in case.
        for (const auto &t : told) again = again || t == pair;
        if (again) continue;
        told.push_back(pair);
        lines.push_back(std::string(pair) +
                        " is not authorized by default: the host must call addAuthorizedVidPid, "
                        "or the search will not list it");
    }
    return lines;
}

}  // namespace vyn::testbed
