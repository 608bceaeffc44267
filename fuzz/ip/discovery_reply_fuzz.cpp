// A datagram on UDP port 65003 during a search: anyone on the network can send
// one. The judgement is compared with an independent reading of the reply
// rules built on the public TLV functions (frame, root tag 1, the root's direct
// children 0x11 name and 0x12 MAC, later elements replacing earlier ones), and
// an accepted name always fits its 248-byte field with its NUL. The first four
// bytes also serve as a broadcast address for the request builder, whose
// datagram is fixed byte for byte.
#include <cstdint>
#include <cstring>
#include <optional>

#include "fuzz_check.h"
#include "ip/discovery.h"

namespace {

using vyn::ip::DiscoveryReply;

std::optional<DiscoveryReply> referenceJudge(const unsigned char *bytes, std::size_t n) {
    if (n < 6) return std::nullopt;
    const uint32_t length = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                            uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
    if (bytes[4] != 0x00 || bytes[5] != 0x01 || length != n - 6 || length == 0) return std::nullopt;
    sTLV_TREE_NODE *tree = nullptr;
    if (TlvTree_Unserialize(&tree, 0, bytes + 6, length) != 0 || tree == nullptr)
        return std::nullopt;
    std::optional<DiscoveryReply> out;
    if (TlvTree_GetTag(tree) == 1) {
        DiscoveryReply reply;
        bool named = false;
        for (sTLV_TREE_NODE *c = TlvTree_GetFirstChild(tree); c != nullptr;
             c = TlvTree_GetNext(c)) {
            unsigned len = TlvTree_GetLength(c);
            if (TlvTree_GetTag(c) == 0x11) {
                named = true;
                std::memset(reply.name, 0, sizeof reply.name);
                const char *data = static_cast<const char *>(TlvTree_GetData(c));
                if (len == 248 && data[247] == '\0') len = 247;  // 247 characters and the NUL
                if (len <= 247 && len != 0) std::memcpy(reply.name, data, len);
            } else if (TlvTree_GetTag(c) == 0x12) {
                std::memset(reply.mac, 0, sizeof reply.mac);
                if (len <= 6 && len != 0) std::memcpy(reply.mac, TlvTree_GetData(c), len);
            }
        }
        if (named) out = reply;
    }
    TlvTree_Release(tree);
    return out;
}

void checkRequest(uint32_t address) {
    const vyn::ip::Datagram request = vyn::ip::buildDiscoveryRequest(address);
    FUZZ_CHECK(request.bytes != nullptr && request.length == 35);
    unsigned char expected[35] = {0x1D, 0, 0, 0, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x81, 0x80,
                                  0,    0, 0, 0, 0,    0,    0,    0x82, 0x81, 0x93, 0,    0,
                                  0,    4, 0, 0, 0,    0,    0,    0,    0,    0x83, 0xFF};
    std::memcpy(expected + 29, &address, 4);  // network order as given: first octet first
    FUZZ_CHECK(std::memcmp(request.bytes.get(), expected, sizeof expected) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::optional<DiscoveryReply> got = vyn::ip::parseDiscoveryReply(data, size);
    const std::optional<DiscoveryReply> want = referenceJudge(data, size);
    FUZZ_CHECK(got.has_value() == want.has_value());
    if (got) {
        FUZZ_CHECK(std::memchr(got->name, '\0', sizeof got->name) != nullptr);
        FUZZ_CHECK(std::strcmp(got->name, want->name) == 0);
        FUZZ_CHECK(std::memcmp(got->mac, want->mac, sizeof got->mac) == 0);
        char mac[18];
        vyn::ip::formatMac(got->mac, mac, sizeof mac);
        FUZZ_CHECK(std::strlen(mac) == 17);
    }
    if (size >= 4) {
        uint32_t address;
        std::memcpy(&address, data, 4);
        checkRequest(address);
    }
    return 0;
}
