// Pieces shared by the USB and RS232 searches: the owner of one background
// name query, the 32-record working array, the activated mark, and the pure
// text rules of the USB search.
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
#include "serial/companion.h"

namespace vyn::local {

inline constexpr int kMaxRecords = 32;
inline constexpr unsigned kRecordSize = sizeof(SerialDevice_t);
inline constexpr std::size_t kMaxPortLength = sizeof(SerialDevice_t::Port) - 1;
inline constexpr std::size_t kMaxAliasLength = sizeof(SerialDevice_t::Alias) - 1;

// One background query from its start to its release. A query that started is
// joined before its handle goes, on every path (an exception unwinding a
// search included), since its thread writes into the handle until it ends.
class PendingQuery {
public:
    explicit PendingQuery(std::string devicePath) {
        serial::startGetCompanionName(&handle_, std::move(devicePath));
    }
    PendingQuery(PendingQuery &&other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), stopped_(other.stopped_) {}
    PendingQuery(const PendingQuery &) = delete;
    PendingQuery &operator=(const PendingQuery &) = delete;
    PendingQuery &operator=(PendingQuery &&) = delete;
    ~PendingQuery() { release(); }

    bool started() const { return handle_ != nullptr; }
    serial::CompNameHandler_t *handle() const { return handle_; }

    // Waits for the query; the name is set to the query's name (empty unless 1).
    int stop(std::string &name) {
        stopped_ = true;  // the join comes before anything in the stop that can throw
        return serial::stopGetCompanionName(handle_, name);
    }

    // Hands copies of the identifier texts to the handle, which frees them. A
    // copy that cannot be made stays null: the device then gets no alias.
    void attachIds(const std::string &product, const std::string &vendor) {
        handle_->productId = ::strdup(product.c_str());
        handle_->vendorId = ::strdup(vendor.c_str());
    }

    void release() noexcept {
        if (!handle_) return;
        if (!stopped_) {
            stopped_ = true;
            try {
                std::string ignored;
                serial::stopGetCompanionName(handle_, ignored);
            } catch (...) {
                // the thread was joined before the name copy could fail
            }
        }
        serial::releaseGetCompanionName(&handle_);
    }

private:
    serial::CompNameHandler_t *handle_ = nullptr;
    bool stopped_ = false;
};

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

// The authorized-list key of a device; both texts already lower-cased.
inline std::string vidPidKey(std::string_view vendor, std::string_view product) {
    std::string key = "VID_";
    key += vendor;
    key += "&PID_";
    key += product;
    return key;
}

int searchUsb(SerialDevice_t *devices, unsigned int *size, int *count);
int searchRs232(SerialDevice_t *devices, unsigned int *size, int *count);

}  // namespace vyn::local
