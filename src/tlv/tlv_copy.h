// The copy of a record's data block, shared by the stream's writer and reader.
#pragma once

#include <cstdint>
#include <cstring>

namespace vyn::tlv {

// Data blocks are mostly small: fixed-size moves that overlap in the middle
// avoid a library call per record. Every move stays inside [0, length) of
// both blocks.
inline void copyData(unsigned char *out, const unsigned char *in, uint32_t length) {
    if (length >= 16) {
        if (length > 64) {
            std::memcpy(out, in, length);
            return;
        }
        std::memcpy(out, in, 16);
        if (length > 32) {
            std::memcpy(out + 16, in + 16, 16);
            std::memcpy(out + length - 32, in + length - 32, 16);
        }
        std::memcpy(out + length - 16, in + length - 16, 16);
    } else if (length >= 8) {
        std::memcpy(out, in, 8);
        std::memcpy(out + length - 8, in + length - 8, 8);
    } else if (length >= 4) {
        std::memcpy(out, in, 4);
        std::memcpy(out + length - 4, in + length - 4, 4);
    } else if (length != 0) {
        out[0] = in[0];
        out[length / 2] = in[length / 2];
        out[length - 1] = in[length - 1];
    }
}

}  // namespace vyn::tlv
