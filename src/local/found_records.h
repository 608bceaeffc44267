// What a local search hands back: the 32-record working array with its
// activated mark, the one system call (whether an alias node opens), and the
// copy-out into the caller's array that the USB and RS232 searches share.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "VynUtilities.h"

namespace vyn::local {

inline constexpr int kMaxRecords = 32;
inline constexpr unsigned kRecordSize = sizeof(SerialDevice_t);
inline constexpr std::size_t kMaxPortLength = sizeof(SerialDevice_t::Port) - 1;
inline constexpr std::size_t kMaxAliasLength = sizeof(SerialDevice_t::Alias) - 1;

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
    void markActivated();

  private:
    std::array<SerialDevice_t, kMaxRecords> records_{};
    int count_ = 0;
};

// The end of a search, which nothing can make fail, so the caller's size,
// count and array are only written once the outcome is certain: with room
// for every record (and an array), the count, the activated mark and the
// records, VYN_OK; otherwise the size and count needed and
// VYN_ERR_BUFFER_TOO_SMALL, the array untouched.
int copyOut(FoundRecords &found, SerialDevice_t *devices, unsigned int *size, int *count);

// Opens "/dev/" + name for reading and closes it at once. Non-blocking and
// without a controlling terminal: a tty that honours its modem lines would
// otherwise hold a blocking open until carrier, and a session leader host
// could acquire the terminal as its controlling tty. "/dev/" + name is the
// same file as "//dev//" + name on Linux.
bool devNodeOpens(const std::string &name);

}  // namespace vyn::local
