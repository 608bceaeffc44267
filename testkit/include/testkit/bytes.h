// TLV streams written by hand, byte by byte, as the discovery exchange
// carries them: a record is 0x81, the tag and the length (4 bytes each, least
// significant first) and the data. The simulators and the tests build with
// these what the library must read, without the library's own writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyn::test {

void put32(std::vector<unsigned char> &out, std::uint32_t v);
void putRecord(std::vector<unsigned char> &out, std::uint32_t tag, const unsigned char *data,
               std::size_t n);

}  // namespace vyn::test
