// The discovery exchange on the wire: the request a search broadcasts and the
// judgement of the replies terminals send back. Pure functions over TLV trees:
// no socket, no log, nothing kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace vyn::ip {

inline constexpr std::uint16_t kReplyPort = 65003;    // the search listens here
inline constexpr std::uint16_t kRequestPort = 65004;  // terminals listen here
inline constexpr std::size_t kFrameHeader = 6;        // length (4, LSB first) + marker 00 01
inline constexpr std::size_t kMaxDatagram = 512;      // what the search reads of one datagram
inline constexpr std::size_t kNameBuffer = 248;       // name of at most 247 characters + NUL
inline constexpr std::size_t kMacBytes = 6;

inline constexpr unsigned int kRequestRootTag = 0x80;
inline constexpr unsigned int kRequestAddressTag = 0x93;
inline constexpr unsigned int kReplyRootTag = 0x01;
inline constexpr unsigned int kReplyNameTag = 0x11;
inline constexpr unsigned int kReplyMacTag = 0x12;

struct FreeBytes {
    void operator()(unsigned char *p) const { std::free(p); }
};

// One request datagram, a single malloc block (as every request of a search is).
struct Datagram {
    std::unique_ptr<unsigned char, FreeBytes> bytes;
    std::size_t length = 0;
};

// The request for one broadcast address, given in network byte order as the
// interface list holds it (so it lands on the wire first octet first).
// bytes is null when the tree or the buffer could not be allocated.
Datagram buildDiscoveryRequest(std::uint32_t broadcastNetOrder) noexcept;

struct DiscoveryReply {
    char name[kNameBuffer] = {};  // NUL-terminated, possibly empty
    unsigned char mac[kMacBytes] = {};
};

// Judges one received datagram of n bytes; nullopt when it is not a discovery
// reply. A name element of up to 247 bytes is the name; one of 248 bytes
// whose last byte is NUL (247 characters sent with their NUL) is its 247
// characters; any longer element gives an empty name. Any n is safe: the search hands over at most
// kMaxDatagram bytes, and a reply cut at that limit no longer matches its own length field.
std::optional<DiscoveryReply> parseDiscoveryReply(const unsigned char *bytes,
                                                  std::size_t n) noexcept;

// "%02x:%02x:%02x:%02x:%02x:%02x" into out (at least 18 bytes).
void formatMac(const unsigned char mac[kMacBytes], char *out, std::size_t outSize) noexcept;

}  // namespace vyn::ip
