#include "ip/discovery.h"

#include <cstdio>
#include <cstring>

#include "TlvTree.h"

namespace vyn::ip {
namespace {

struct ReleaseTree {
    void operator()(sTLV_TREE_NODE *t) const { TlvTree_Release(t); }
};
using Tree = std::unique_ptr<sTLV_TREE_NODE, ReleaseTree>;

std::uint32_t load32le(const unsigned char *p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

void store32le(unsigned char *p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

Datagram buildDiscoveryRequest(std::uint32_t broadcastNetOrder) noexcept {
    Datagram out;
    Tree root(TlvTree_New(kRequestRootTag));
    if (!root) return out;
    // The integer is stored as it lies in memory, low-order byte first: a value
    // in network order therefore goes out first octet first.
    if (!TlvTree_AddChildInteger(root.get(), kRequestAddressTag, broadcastNetOrder, 4)) return out;
    const int payload = TlvTree_GetSerializationSize(root.get(), TLV_TREE_MODE_DEFAULT);
    if (payload <= 0) return out;
    const std::size_t total = kFrameHeader + static_cast<std::size_t>(payload);
    std::unique_ptr<unsigned char, FreeBytes> bytes(
        static_cast<unsigned char *>(std::malloc(total)));
    if (!bytes) return out;
    if (TlvTree_Serialize(root.get(), TLV_TREE_MODE_DEFAULT, bytes.get() + kFrameHeader,
                          static_cast<unsigned int>(payload)) != payload)
        return out;
    store32le(bytes.get(), static_cast<std::uint32_t>(payload));
    bytes.get()[4] = 0x00;
    bytes.get()[5] = 0x01;
    out.bytes = std::move(bytes);
    out.length = total;
    return out;
}

std::optional<DiscoveryReply> parseDiscoveryReply(const unsigned char *bytes,
                                                  std::size_t n) noexcept {
    if (bytes == nullptr || n < kFrameHeader) return std::nullopt;
    const std::uint32_t length = load32le(bytes);
    if (bytes[4] != 0x00 || bytes[5] != 0x01 || length == 0 || length != n - kFrameHeader)
        return std::nullopt;

    // Whatever the reader leaves in its output on failure is not ours to free:
    // only a successful read hands over a tree.
    sTLV_TREE_NODE *raw = nullptr;
    if (TlvTree_Unserialize(&raw, TLV_TREE_MODE_DEFAULT, bytes + kFrameHeader, length) != 0)
        return std::nullopt;
    Tree root(raw);
    if (!root || TlvTree_GetTag(root.get()) != kReplyRootTag) return std::nullopt;

    DiscoveryReply reply;
    bool nameSeen = false;
    for (const sTLV_TREE_NODE *child = TlvTree_GetFirstChild(root.get()); child != nullptr;
         child = TlvTree_GetNext(child)) {
        const unsigned int tag = TlvTree_GetTag(child);
        const unsigned int size = TlvTree_GetLength(child);
        const void *data = TlvTree_GetData(child);
        if (tag == kReplyNameTag) {
            nameSeen = true;
            std::memset(reply.name, 0, sizeof reply.name);
            // A name of 247 characters sent with its NUL fills the buffer
            // exactly; any other element that would leave no room for the
            // NUL leaves the name empty.
            std::size_t take = size;
            if (take == kNameBuffer && data && static_cast<const char *>(data)[take - 1] == '\0')
                --take;
            if (take < kNameBuffer && take > 0 && data) std::memcpy(reply.name, data, take);
        } else if (tag == kReplyMacTag) {
            std::memset(reply.mac, 0, sizeof reply.mac);
            if (size <= kMacBytes && size > 0 && data) std::memcpy(reply.mac, data, size);
        }
    }
    if (!nameSeen) return std::nullopt;
    return reply;
}

void formatMac(const unsigned char mac[kMacBytes], char *out, std::size_t outSize) noexcept {
    std::snprintf(out, outSize, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
}

}  // namespace vyn::ip
