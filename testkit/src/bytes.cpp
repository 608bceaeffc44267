/*
 * Appends little-endian 32-bit integers and tagged records to a byte vector; a record is 0x81, the
 * tag, the length, then the data.
 */
#include "testkit/bytes.h"

namespace vyn::test {

void put32(std::vector<unsigned char> &out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void putRecord(std::vector<unsigned char> &out, std::uint32_t tag, const unsigned char *data,
               std::size_t n) {
    out.push_back(0x81);
    put32(out, tag);
    put32(out, static_cast<std::uint32_t>(n));
    out.insert(out.end(), data, data + n);
}

}  // namespace vyn::test
