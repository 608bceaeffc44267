// The IP terminal search behind getIPDevices, over the NetOps seam.
//
// Choices where the contract leaves the behaviour open, each under its name:
//
// Interface without a broadcast address: an IPv4, non-loopback entry whose
//   broadcast (or peer) field is empty or not IPv4 is left out of the
//   broadcast list; the search goes on.
// Null array: devices null with a size of one record or more holds no
//   record, so the search runs as with a capacity of 0 (five listening
//   slots) and returns 2 with found x 296 as the size, as the serial searches
//   treat a null array as no room. The count is left alone, as with every
//   result 2 of this search.
// Null size or count: 7 at once, nothing done (7 is "no buffer size given").
// Unusable "Type" or "UseSsl": a value that is not a decimal integer or lies
//   outside int is taken as absent. Without a type code no record is marked;
//   without a UseSsl value the marked record keeps the caller's UseSsl.
// Missing "UseSsl": a file with type 3 and a matching name but no "UseSsl"
//   key marks the record, whose UseSsl stays as the caller filled it.
// No home for the file: no user-database entry, no home directory, or a home
//   of more than 471 characters (the path would not fit the 512-byte path
//   buffer) is handled as a file that cannot be opened (the "Unable to read
//   file" line, no mark).
// Size needed past UINT_MAX: stored saturated at UINT_MAX, which only a
//   search finding more than 14.5 million terminals could reach.
// Memory exhaustion: 8 wherever it happens, a queue of early answers that
//   cannot grow included, with size, count and the array untouched and both
//   sockets closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VynUtilities.h"
#include "ip/udp_socket.h"

namespace vyn::ip {

// The broadcast list: one address per IPv4, non-loopback entry with a
// broadcast or peer address, each put at the front, so in the reverse of the
// system's order. Up/down state and the broadcast flag are not looked at.
std::vector<std::uint32_t> broadcastList(const std::vector<InterfaceEntry> &interfaces);

// What the activated-terminal file says about the terminal to mark; each
// part absent until the file supplies it.
struct ActivatedData {
    std::optional<std::string> name;
    std::optional<int> type;
    std::optional<int> useSsl;
};
ActivatedData activatedFromFile(std::string_view contents);

// Marks the record when the file names an IP terminal of the same name.
void applyActivated(const ActivatedData &activated, IPDevice_t &record);

// Internal knobs of the search, not part of its contract.
struct SearchTuning {
    // Leaves the reply socket's receive buffer at the system's default
    // instead of asking for room for every answer a slot could take, so that
    // the draining is proven on its own, whatever this system allows.
    bool keepDefaultReceiveBuffer = false;
};

// Sets keepDefaultReceiveBuffer for every later getIPDevices of the process
// (tests and benchmarks that must show the search holding with the default).
void keepDefaultReceiveBuffer(bool keep);

// getIPDevices over the given system calls. May throw std::bad_alloc (the
// exported shell turns it into 8); writes nothing to the caller before the
// last allocation.
//
// While the requests go out, the pause after each one is spent taking answers
// off the reply socket into a queue of the call's own (at most capacity + 5,
// the most the slots can take): a crowded network answers faster than the
// kernel's buffer for an unread socket holds. Each listening slot takes the
// next queued datagram first and waits on the socket only when none is left,
// so slots, de-duplication, order and log lines are as if every datagram had
// waited in the socket.
int searchIpDevices(NetOps &ops, IPDevice_t *devices, unsigned int *size, int *count,
                    const SearchTuning &tuning = {});

// searchIpDevices with nothing escaping: any failure of its own (memory)
// becomes VYN_ERR_RESOURCES, with the caller's size, count and array as they
// were. getIPDevices is this over the real system calls.
int searchIpDevicesNoThrow(NetOps &ops, IPDevice_t *devices, unsigned int *size, int *count,
                           const SearchTuning &tuning = {}) noexcept;

}  // namespace vyn::ip
