// Pieces shared by the USB and RS232 searches: the 32-record working array,
// the activated mark, and the pure text rules of the USB search.
//
// Choices where the record layout sets limits:
//  - A name longer than 247 characters is cut at 247, so Name always holds a
//    NUL-terminated text. (A stored activated name is compared with the cut
//    text; the store cannot hand back a longer one through a 248-byte buffer.)
//  - At most 32 records are kept. Every candidate is still asked (all queries
//    start before any is joined, so asking costs no time); the first 32 that
//    answer, in start order, are reported, and every further one is logged as
//    "Error too many terminals, %s left out" with its port and dropped. Size
//    and count never report more than 32 records.
#pragma once

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "VynUtilities.h"
#include "local/authorized.h"
#include "serial/background.h"

namespace vyn::local {

inline constexpr int kMaxRecords = 32;
inline constexpr unsigned kRecordSize = sizeof(SerialDevice_t);
inline constexpr std::size_t kMaxPortLength = sizeof(SerialDevice_t::Port) - 1;
inline constexpr std::size_t kMaxAliasLength = sizeof(SerialDevice_t::Alias) - 1;

using serial::PendingQuery;

// Copies text into a fixed field, cut to leave room for the NUL.
template <std::size_t N>
void copyField(char (&field)[N], std::string_view text) {
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    if (n > 0) std::memcpy(field, text.data(), n);  // an empty view may have no data
    field[n] = '\0';
}

// The working array: records filled from the start, every one zeroed first.
class FoundRecords {
  public:
    bool full() const { return count_ == kMaxRecords; }
    int count() const { return count_; }
    unsigned bytes() const { return static_cast<unsigned>(count_) * kRecordSize; }
    SerialDevice_t *data() { return records_.data(); }

    void add(std::string_view port, std::string_view name, std::string_view alias) {
        SerialDevice_t &r = records_[static_cast<std::size_t>(count_++)];
        copyField(r.Port, port);
        copyField(r.Name, name);
        copyField(r.Alias, alias);
    }

    // The first record whose name equals the activated terminal's is marked;
    // the stored type is not looked at.
    void markActivated() {
        char name[248] = {};
        int type = 0;
        if (getActivatedDevice(name, sizeof name, &type) != 1 || name[0] == '\0') return;
        for (int i = 0; i < count_; ++i) {
            if (std::strcmp(records_[static_cast<std::size_t>(i)].Name, name) == 0) {
                records_[static_cast<std::size_t>(i)].Activated = 1;
                return;
            }
        }
    }

  private:
    std::array<SerialDevice_t, kMaxRecords> records_{};
    int count_ = 0;
};

// The node path without its first two leading components up to a "/":
// "/dev/ttyACM0" gives "ttyACM0"; a path without "/" stays whole.
inline std::string portNameFromNode(std::string_view node) {
    for (int i = 0; i < 2; ++i) {
        std::size_t slash = node.find('/');
        if (slash == std::string_view::npos) break;
        node.remove_prefix(slash + 1);
    }
    return std::string(node);
}

// ASCII lower-casing: udev attribute texts are hexadecimal digits, and the
// host's locale must not change how they compare.
inline std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int searchUsb(SerialDevice_t *devices, unsigned int *size, int *count);
int searchRs232(SerialDevice_t *devices, unsigned int *size, int *count);

}  // namespace vyn::local
