// The TLV byte stream: writer, size function and reader.
//
// Stream: header 00 01 00 00, then items (81 tag32 len32 data | 82 down |
// 83 up), then FF; tag and length least significant byte first.
//
// The writer and the size function share the walk of tlv_walk.h, with the
// marker callbacks inlined, so they visit the same nodes and markers in the
// same order. The reader is fed by the network: it is a single left-to-right
// pass that checks every field against the bytes that remain, with 64-bit
// arithmetic so that no length field can wrap an offset.
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame/c_boundary.h"
#include "tlv/tlv_copy.h"
#include "tlv/tlv_internal.h"
#include "tlv/tlv_walk.h"

namespace {

constexpr unsigned char kMarkerRecord = 0x81;
constexpr unsigned char kMarkerDown = 0x82;
constexpr unsigned char kMarkerUp = 0x83;
constexpr unsigned char kMarkerEnd = 0xFF;
constexpr unsigned int kHeaderSize = 4;
constexpr unsigned int kRecordHead = 9;  // marker, tag, length

struct WriterContext {
    int32_t position;  // bytes written so far
    int32_t capacity;  // usable bytes of the buffer (at most INT_MAX)
    int32_t error;     // 0, or -1 once something did not fit
    unsigned char *buffer;
};

// The running total is kept in 64 bits: a tree whose stream would pass
// INT_MAX must be reported, not wrapped.
struct SizeContext {
    int64_t total;
};

inline void store32(unsigned char *out, uint32_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &value, 4);
    } else {
        out[0] = static_cast<unsigned char>(value);
        out[1] = static_cast<unsigned char>(value >> 8);
        out[2] = static_cast<unsigned char>(value >> 16);
        out[3] = static_cast<unsigned char>(value >> 24);
    }
}

inline uint32_t load32(const unsigned char *in) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t value;
        std::memcpy(&value, in, 4);
        return value;
    } else {
        return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
               (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
    }
}

// The length that goes on the wire: a node without data has none, whatever
// its length field says.
inline uint32_t wireLength(const sTLV_TREE_NODE *node) {
    return node->data != nullptr ? node->length : 0u;
}

inline int writeMarker(void *context, unsigned char marker) {
    auto *writer = static_cast<WriterContext *>(context);
    if (writer->capacity - writer->position >= 1) {
        writer->buffer[writer->position++] = marker;
        return 0;
    }
    writer->error = -1;
    return -1;
}

int __Binary_Down(const sTLV_TREE_NODE *, const sTLV_TREE_NODE *, void *context) {
    return writeMarker(context, kMarkerDown);
}

int __Binary_Up(const sTLV_TREE_NODE *, const sTLV_TREE_NODE *, void *context) {
    return writeMarker(context, kMarkerUp);
}

int __Binary_Size_Down(const sTLV_TREE_NODE *, const sTLV_TREE_NODE *, void *context) {
    static_cast<SizeContext *>(context)->total += 1;
    return 0;
}

int __Binary_Size_Up(const sTLV_TREE_NODE *, const sTLV_TREE_NODE *, void *context) {
    static_cast<SizeContext *>(context)->total += 1;
    return 0;
}

// Direct calls, so the compiler inlines the callbacks into the walk.
struct WriteDown {
    int operator()(const sTLV_TREE_NODE *a, const sTLV_TREE_NODE *b, void *c) const {
        return __Binary_Down(a, b, c);
    }
};
struct WriteUp {
    int operator()(const sTLV_TREE_NODE *a, const sTLV_TREE_NODE *b, void *c) const {
        return __Binary_Up(a, b, c);
    }
};

// One node of the reader, built only when its data block could be allocated
// too, so that a failure leaves nothing half-made.
inline sTLV_TREE_NODE *readNode(sTLV_TREE_NODE *parent, uint32_t tag, const unsigned char *data,
                                uint32_t length) {
    auto *node = static_cast<sTLV_TREE_NODE *>(std::malloc(sizeof(sTLV_TREE_NODE)));
    if (node == nullptr) {
        return nullptr;
    }
    unsigned char *block = nullptr;
    if (length != 0) {
        block = static_cast<unsigned char *>(std::malloc(length));
        if (block == nullptr) {
            std::free(node);
            return nullptr;
        }
        vyn::tlv::copyData(block, data, length);
    }
    node->tag = tag;
    node->length = length;
    node->data = block;
    node->firstChild = nullptr;
    node->lastChild = nullptr;
    if (parent != nullptr) {
        vyn::tlv::appendChild(parent, node);
    } else {
        node->parent = nullptr;
        node->previous = nullptr;
        node->next = nullptr;
    }
    return node;
}

// A record that does not fit is not written, but the step after it still
// writes the markers that do fit before the writer gives up, as the general
// walk does; this keeps even a refused buffer's bytes those of the walk.
__attribute__((noinline, cold)) int refuseRecord(WriterContext *writer, const sTLV_TREE_NODE *node,
                                                 const sTLV_TREE_NODE *tree) {
    writer->error = -1;
    (void)vyn::tlv::walkStep(node, tree, WriteDown{}, WriteUp{}, vyn::tlv::NoCallback{}, writer);
    return vyn::tlv::kBufferTooSmall;
}

}  // namespace

int __TlvTree_Serialize_Default(sTLV_TREE_NODE *tree, unsigned char *buffer, unsigned int size) {
    if (size < kHeaderSize || buffer == nullptr) {
        return vyn::tlv::kBufferTooSmall;
    }
    // The result is an int, so no stream longer than INT_MAX can be reported:
    // a larger buffer is used only up to INT_MAX bytes.
    WriterContext writer{
        0, size > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int32_t>(size), 0,
        buffer};
    buffer[0] = 0x00;
    buffer[1] = 0x01;
    buffer[2] = 0x00;
    buffer[3] = 0x00;
    // The walk keeps the write position in a register: one free-space test
    // per record (head and data together) and one per marker.
    unsigned char *out = buffer + kHeaderSize;
    unsigned char *const end = buffer + writer.capacity;
    if (tree != nullptr) {
        const sTLV_TREE_NODE *refused = nullptr;
        const bool complete = vyn::tlv::walkSubtree(
            tree,
            [&](const sTLV_TREE_NODE *node) {
                const uint32_t length = wireLength(node);
                if (uint64_t{kRecordHead} + length > static_cast<uint64_t>(end - out)) {
                    refused = node;
                    return false;
                }
                out[0] = kMarkerRecord;
                store32(out + 1, node->tag);
                store32(out + 5, length);
                vyn::tlv::copyData(out + kRecordHead,
                                   static_cast<const unsigned char *>(node->data), length);
                out += kRecordHead + length;
                return true;
            },
            [&] {
                if (out == end) {
                    return false;
                }
                *out++ = kMarkerDown;
                return true;
            },
            [&](size_t levels) {
                // As many up markers as fit, then the refusal.
                const size_t room = static_cast<size_t>(end - out);
                const size_t fit = levels <= room ? levels : room;
                if (fit == 1) {
                    *out = kMarkerUp;  // most climbs: no library call
                } else {
                    std::memset(out, kMarkerUp, fit);
                }
                out += fit;
                return fit == levels;
            });
        if (!complete) {
            if (refused == nullptr) {
                return vyn::tlv::kBufferTooSmall;
            }
            writer.position = static_cast<int32_t>(out - buffer);
            return refuseRecord(&writer, refused, tree);
        }
    }
    if (out == end) {
        return vyn::tlv::kBufferTooSmall;
    }
    *out++ = kMarkerEnd;
    return static_cast<int>(out - buffer);
}

int __TlvTree_GetSerializationSize_Default(const sTLV_TREE_NODE *tree) {
    if (tree == nullptr) {
        return static_cast<int>(kHeaderSize + 1);
    }
    SizeContext sizer{kHeaderSize};
    const bool complete = vyn::tlv::walkSubtree(
        tree,
        [&](const sTLV_TREE_NODE *node) {
            sizer.total += int64_t{kRecordHead} + wireLength(node);
            // No buffer the writer can fill holds a longer stream.
            return sizer.total <= INT_MAX;
        },
        [&] { return __Binary_Size_Down(nullptr, nullptr, &sizer) == 0; },
        [&](size_t levels) {
            // Folded by the compiler into one addition.
            for (size_t level = 0; level != levels; ++level) {
                (void)__Binary_Size_Up(nullptr, nullptr, &sizer);
            }
            return true;
        });
    sizer.total += 1;
    if (!complete || sizer.total > INT_MAX) {
        return vyn::tlv::kBufferTooSmall;
    }
    return static_cast<int>(sizer.total);
}

int __TlvTree_Unserialize_Default(sTLV_TREE_NODE **output, const unsigned char *input,
                                  unsigned int size) {
    if (size < kHeaderSize) {
        return vyn::tlv::kBadInput;
    }
    if (input[0] != 0x00 || input[1] != 0x01 || input[2] != 0x00) {
        return vyn::tlv::kBadMode;
    }
    const size_t end = size;
    size_t offset = kHeaderSize;
    sTLV_TREE_NODE *open = nullptr;  // the parent whose child list is open
    sTLV_TREE_NODE *last = nullptr;  // the last record read (or closed)
    sTLV_TREE_NODE *root = nullptr;
    // Up markers are only counted as they come: open and last climb the
    // parent links when a record or a down marker needs them. A stream's
    // trailing run of up markers (all of them, for a deep chain) then costs
    // no pass back up through nodes that have long left the cache. depth
    // counts the open levels as the markers say, so that an up marker at the
    // top level is seen without climbing: last is always open itself or a
    // child of open (a top-level node when none is open), so a down marker
    // opens exactly one level more when last is not open already.
    size_t depth = 0;
    size_t pendingUps = 0;
    auto climb = [&] {
        for (; pendingUps != 0; --pendingUps) {
            last = open;
            open = open->parent;
        }
    };
    int result = vyn::tlv::kOk;
    for (;;) {
        if (offset >= end) {
            result = vyn::tlv::kBadInput;
            break;
        }
        const unsigned char marker = input[offset];
        if (marker == kMarkerRecord) {
            // Head and data must end strictly before the end of the input:
            // a well-formed stream always has at least its end marker left.
            const size_t remaining = end - offset;
            if (remaining <= kRecordHead) {
                result = vyn::tlv::kBadInput;
                break;
            }
            const uint32_t tag = load32(input + offset + 1);
            const uint32_t length = load32(input + offset + 5);
            if (uint64_t{length} >= remaining - kRecordHead) {
                result = vyn::tlv::kBadInput;
                break;
            }
            climb();
            sTLV_TREE_NODE *node = readNode(open, tag, input + offset + kRecordHead, length);
            if (node == nullptr) {
                result = vyn::tlv::kNoMemory;
                break;
            }
            if (open == nullptr) {
                // Only one top-level tree is handed out: an earlier one is
                // freed rather than leaked.
                __TlvTree_Release(root);
                root = node;
            }
            last = node;
            offset += kRecordHead + length;
        } else if (marker == kMarkerDown) {
            climb();
            // A second down marker in a row leaves the list it opened open.
            if (last != nullptr && last != open) {
                open = last;
                ++depth;
            }
            offset += 1;
        } else if (marker == kMarkerUp) {
            if (depth == 0) {
                break;  // an up marker at the top level ends the stream
            }
            --depth;
            ++pendingUps;
            offset += 1;
        } else if (marker == kMarkerEnd) {
            break;
        } else {
            result = vyn::tlv::kBadInput;
            break;
        }
    }
    if (result == vyn::tlv::kOk) {
        *output = root;
    } else if (root != nullptr) {
        __TlvTree_Release(root);
    } else {
        *output = nullptr;
    }
    return result;
}

int __TlvTree_Serialize(sTLV_TREE_NODE *tree, unsigned int mode, unsigned char *buffer,
                        unsigned int size) {
    if (mode != TLV_TREE_MODE_DEFAULT) {
        return vyn::tlv::kBadMode;
    }
    return __TlvTree_Serialize_Default(tree, buffer, size);
}

int __TlvTree_GetSerializationSize(const sTLV_TREE_NODE *tree, unsigned int mode) {
    if (mode != TLV_TREE_MODE_DEFAULT) {
        return vyn::tlv::kBadMode;
    }
    return __TlvTree_GetSerializationSize_Default(tree);
}

int __TlvTree_Unserialize(sTLV_TREE_NODE **tree, unsigned int mode, const unsigned char *buffer,
                          unsigned int size) {
    if (tree == nullptr) {
        return vyn::tlv::kNullOutput;
    }
    if (buffer == nullptr) {
        return vyn::tlv::kBadInput;
    }
    if (size == 0) {
        return vyn::tlv::kBadSize;
    }
    if (mode != TLV_TREE_MODE_DEFAULT) {
        return vyn::tlv::kBadMode;
    }
    return __TlvTree_Unserialize_Default(tree, buffer, size);
}

extern "C" {

int TlvTree_Serialize(sTLV_TREE_NODE *tree, unsigned int mode, unsigned char *buffer,
                      unsigned int size) {
    return vyn::frame::cBoundary(vyn::tlv::kNoMemory,
                                 [&] { return __TlvTree_Serialize(tree, mode, buffer, size); });
}

int TlvTree_GetSerializationSize(const sTLV_TREE_NODE *tree, unsigned int mode) {
    return vyn::frame::cBoundary(vyn::tlv::kNoMemory,
                                 [&] { return __TlvTree_GetSerializationSize(tree, mode); });
}

int TlvTree_Unserialize(sTLV_TREE_NODE **tree, unsigned int mode, const unsigned char *buffer,
                        unsigned int size) {
    return vyn::frame::cBoundary(vyn::tlv::kNoMemory,
                                 [&] { return __TlvTree_Unserialize(tree, mode, buffer, size); });
}

}  // extern "C"
