// TLV stream speed, side by side with general-purpose encoders on the same
// logical trees, and with the limits of the work itself: memcpy of the stream
// (serialize), one linear scan of it and the allocation floor (unserialize).
//
// Every node maps to the same shape in each encoding: [tag, bytes, children]
// (a CBOR definite array of 3, a MessagePack array of 3). Trees, streams and
// peer documents are built before the timed loops.
#include <benchmark/benchmark.h>
#include <cbor.h>
#include <msgpack.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TlvTree.h"
#include "tlv/tlv_copy.h"

namespace {

// ---- logical trees ----------------------------------------------------------

struct PlanNode {
    uint32_t tag;
    std::vector<unsigned char> data;
    int parent;  // index, -1 for the root; parents come before their children
};

using TreePlan = std::vector<PlanNode>;

std::vector<unsigned char> randomBytes(std::mt19937 &rng, int lo, int hi) {
    std::uniform_int_distribution<int> len(lo, hi), byte(0, 255);
    std::vector<unsigned char> out(static_cast<size_t>(len(rng)));
    for (auto &b : out) b = static_cast<unsigned char>(byte(rng));
    return out;
}

TreePlan discoveryReply() {
    const char name[] = "Terminal-0042";
    TreePlan s;
    s.push_back({1, {}, -1});
    s.push_back({0x11, std::vector<unsigned char>(name, name + sizeof name), 0});
    s.push_back({0x12, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0});
    s.push_back({0x13, {0x01, 0x02}, 0});
    s.push_back({0x14, {0x0a, 0x00, 0x00, 0x01}, 0});
    s.push_back({0x15, {'1', '.', '2', '.', '3', 0}, 0});
    s.push_back({0x16, {0x07}, 0});
    return s;
}

TreePlan wideTree() {
    std::mt19937 rng(1);
    TreePlan s;
    s.push_back({1, {}, -1});
    for (int i = 0; i < 100000; ++i)
        s.push_back({static_cast<uint32_t>(0x100 + i % 7), randomBytes(rng, 16, 64), 0});
    return s;
}

TreePlan deepChain() {
    std::mt19937 rng(2);
    TreePlan s;
    for (int i = 0; i < 100000; ++i)
        s.push_back({static_cast<uint32_t>(i), randomBytes(rng, 8, 8), i - 1});
    return s;
}

TreePlan documentTree() {
    // depth 6, fan-out 8: 1 + 8 + ... + 8^5 = 37,449 nodes; inner nodes carry
    // a 4-byte integer, leaves 16 to 64 bytes.
    std::mt19937 rng(3);
    TreePlan s;
    s.push_back({1, randomBytes(rng, 4, 4), -1});
    size_t levelBegin = 0, levelEnd = 1;
    for (int depth = 1; depth < 6; ++depth) {
        for (size_t p = levelBegin; p < levelEnd; ++p) {
            for (int k = 0; k < 8; ++k) {
                s.push_back({static_cast<uint32_t>(depth * 16 + k),
                             depth == 5 ? randomBytes(rng, 16, 64) : randomBytes(rng, 4, 4),
                             static_cast<int>(p)});
            }
        }
        levelBegin = levelEnd;
        levelEnd = s.size();
    }
    return s;
}

std::vector<std::vector<int>> childrenOf(const TreePlan &s) {
    std::vector<std::vector<int>> children(s.size());
    for (size_t i = 1; i < s.size(); ++i)
        children[static_cast<size_t>(s[i].parent)].push_back(static_cast<int>(i));
    return children;
}

// ---- the contenders' in-memory forms --------------------------------------

sTLV_TREE_NODE *buildTlv(const TreePlan &s) {
    std::vector<sTLV_TREE_NODE *> made(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        made[i] = TlvTree_AddChild(
            s[i].parent < 0 ? nullptr : made[static_cast<size_t>(s[i].parent)], s[i].tag,
            s[i].data.data(), static_cast<unsigned int>(s[i].data.size()));
    }
    return made[0];
}

cbor_item_t *buildCbor(const TreePlan &s) {
    const auto children = childrenOf(s);
    std::vector<cbor_item_t *> made(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        cbor_item_t *node = cbor_new_definite_array(3);
        cbor_array_push(node, cbor_move(cbor_build_uint32(s[i].tag)));
        cbor_array_push(node, cbor_move(cbor_build_bytestring(s[i].data.data(), s[i].data.size())));
        made[i] = node;
    }
    // children arrays, filled bottom-up so every child is complete when pushed
    for (size_t i = s.size(); i-- > 0;) {
        cbor_item_t *list = cbor_new_definite_array(children[i].size());
        for (int c : children[i]) cbor_array_push(list, cbor_move(made[static_cast<size_t>(c)]));
        cbor_array_push(made[i], cbor_move(list));
    }
    return made[0];
}

msgpack_object buildMsgpack(const TreePlan &s, msgpack_zone *zone) {
    const auto children = childrenOf(s);
    std::vector<msgpack_object *> triple(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        auto *t =
            static_cast<msgpack_object *>(msgpack_zone_malloc(zone, 3 * sizeof(msgpack_object)));
        t[0].type = MSGPACK_OBJECT_POSITIVE_INTEGER;
        t[0].via.u64 = s[i].tag;
        t[1].type = MSGPACK_OBJECT_BIN;
        t[1].via.bin.size = static_cast<uint32_t>(s[i].data.size());
        t[1].via.bin.ptr = reinterpret_cast<const char *>(s[i].data.data());
        t[2].type = MSGPACK_OBJECT_ARRAY;
        t[2].via.array.size = static_cast<uint32_t>(children[i].size());
        t[2].via.array.ptr = children[i].empty()
                                 ? nullptr
                                 : static_cast<msgpack_object *>(msgpack_zone_malloc(
                                       zone, children[i].size() * sizeof(msgpack_object)));
        triple[i] = t;
    }
    for (size_t i = 0; i < s.size(); ++i) {
        for (size_t k = 0; k < children[i].size(); ++k) {
            msgpack_object &o = triple[i][2].via.array.ptr[k];
            o.type = MSGPACK_OBJECT_ARRAY;
            o.via.array.size = 3;
            o.via.array.ptr = triple[static_cast<size_t>(children[i][k])];
        }
    }
    msgpack_object root;
    root.type = MSGPACK_OBJECT_ARRAY;
    root.via.array.size = 3;
    root.via.array.ptr = triple[0];
    return root;
}

// msgpack's packer writes through a callback: into a preallocated buffer here.
struct FixedBuffer {
    char *data;
    size_t used;
    size_t capacity;
};

int fixedWrite(void *target, const char *bytes, size_t length) {
    auto *b = static_cast<FixedBuffer *>(target);
    if (length > b->capacity - b->used) return -1;
    std::memcpy(b->data + b->used, bytes, length);
    b->used += length;
    return 0;
}

// The unserialize limit: markers, tags and lengths read, every data byte
// copied out once.
size_t linearScan(const unsigned char *in, size_t size, unsigned char *out) {
    size_t offset = 4, copied = 0;
    uint32_t sum = 0;
    while (offset < size) {
        const unsigned char m = in[offset];
        if (m == 0x81) {
            uint32_t tag, length;
            std::memcpy(&tag, in + offset + 1, 4);
            std::memcpy(&length, in + offset + 5, 4);
            std::memcpy(out + copied, in + offset + 9, length);
            copied += length;
            sum += tag;
            offset += 9 + size_t{length};
        } else if (m == 0xFF) {
            break;
        } else {
            sum += m;
            offset += 1;
        }
    }
    return copied + sum;
}

// The floors copy a data block with the library's own moves: they must not
// lose to the library over how small blocks are moved.
using vyn::tlv::copyData;

// The reader's floor under the library's memory rule: every node and every
// data block its own malloc, the data copied in, every block freed again.
// One pass over the stream makes, per record, one node-sized block and one
// data-sized block; the node blocks are chained in stream order through the
// first pointer-sized field, the only bookkeeping needed to free them, and
// are then freed in that order with their data. Markers are read and skipped.
// The floor keeps no parent, sibling or child links: a reader that builds the
// tree pays those on top.
struct FloorNode {
    FloorNode *link;
    unsigned char *data;
};

// One record of a floor: a node-sized block and, for data, a block of its
// own with the data copied in.
__attribute__((always_inline)) inline FloorNode *makeFloorNode(const unsigned char *data,
                                                               uint32_t length) {
    auto *node = static_cast<FloorNode *>(std::malloc(sizeof(sTLV_TREE_NODE)));
    if (node == nullptr) return nullptr;
    node->link = nullptr;
    node->data = nullptr;
    if (length != 0) {
        node->data = static_cast<unsigned char *>(std::malloc(length));
        if (node->data != nullptr) copyData(node->data, data, length);
    }
    return node;
}

__attribute__((always_inline)) inline void freeFloorNode(FloorNode *node) {
    std::free(node->data);
    std::free(node);
}
static_assert(sizeof(FloorNode) <= sizeof(sTLV_TREE_NODE));

__attribute__((noinline)) size_t allocationFloor(const unsigned char *in, size_t size) {
    size_t offset = 4, records = 0;
    FloorNode *head = nullptr, **tail = &head;
    while (offset < size) {
        const unsigned char m = in[offset];
        if (m == 0x81) {
            uint32_t length;
            std::memcpy(&length, in + offset + 5, 4);
            FloorNode *node = makeFloorNode(in + offset + 9, length);
            if (node == nullptr) break;
            *tail = node;
            tail = &node->link;
            ++records;
            offset += 9 + size_t{length};
        } else if (m == 0xFF) {
            break;
        } else {
            offset += 1;
        }
    }
    // Freed one step after it is read, with the next block asked for in
    // advance, as the library's release does: the floor gets every trick the
    // reader has, so that the reader cannot beat it by a trick of its own.
    FloorNode *done = nullptr;
    while (head != nullptr) {
        FloorNode *following = head->link;
        if (following != nullptr) __builtin_prefetch(following);
        if (head->data != nullptr) __builtin_prefetch(head->data);
        if (done != nullptr) freeFloorNode(done);
        done = head;
        head = following;
    }
    if (done != nullptr) freeFloorNode(done);
    return records;
}

// The same floor with the frees in the order the release used before it
// freed in stream order, kept as the record of that order: the root's
// descendants breadth first, then the root. Nodes of one depth
// come in the stream in the same order as in a breadth-first walk, so the
// pass chains the node blocks of each depth in stream order (the link is
// written into the last block of that depth, usually still in the cache);
// the frees then take depth 1, 2, ... and the root last, one step after each
// block is read with the next one prefetched, as before. The heads and tails
// of the chains live in tables made before the timed loop (as deep as the
// tree).
struct DepthChains {
    std::vector<FloorNode *> head, tail;
};

__attribute__((noinline)) size_t breadthFirstFloor(const unsigned char *in, size_t size,
                                                   DepthChains &chains) {
    FloorNode **head = chains.head.data(), **tail = chains.tail.data();
    size_t offset = 4, records = 0, depth = 0, deepest = 0;
    bool any = false;
    while (offset < size) {
        const unsigned char m = in[offset];
        if (m == 0x81) {
            uint32_t length;
            std::memcpy(&length, in + offset + 5, 4);
            FloorNode *node = makeFloorNode(in + offset + 9, length);
            if (node == nullptr) break;
            if (depth > deepest || !any) {
                head[depth] = node;  // depths open one at a time
                deepest = depth;
                any = true;
            } else {
                tail[depth]->link = node;
            }
            tail[depth] = node;
            ++records;
            offset += 9 + size_t{length};
        } else if (m == 0x82) {
            ++depth;
            offset += 1;
        } else if (m == 0x83) {
            --depth;
            offset += 1;
        } else {
            break;
        }
    }
    if (!any) return 0;
    // Depth 1 to the deepest, then the root's depth 0.
    size_t d = deepest == 0 ? 0 : 1;
    FloorNode *node = head[d], *done = nullptr;
    while (node != nullptr) {
        FloorNode *following = node->link;
        if (following == nullptr && d != 0) {
            d = d == deepest ? 0 : d + 1;
            following = head[d];
        }
        if (following != nullptr) __builtin_prefetch(following);
        if (node->data != nullptr) __builtin_prefetch(node->data);
        if (done != nullptr) freeFloorNode(done);
        done = node;
        node = following;
    }
    if (done != nullptr) freeFloorNode(done);
    return records;
}

// The writer's floor on this linked tree: the cheapest pre-order visit that
// any writer of it must make. Every node is read once through the links
// (first child, next sibling), its record head and data are copied out, the
// markers written; there is no bounds check, and climbing back up uses a
// stack made beforehand (as deep as the tree) of the ancestors that have a
// next sibling, so it touches no node. Its output is the stream itself
// (checked when the workload is made).
struct Resume {
    const sTLV_TREE_NODE *node;
    size_t depth;
};

__attribute__((noinline)) size_t walkFloor(const sTLV_TREE_NODE *top, unsigned char *buffer,
                                           Resume *stack) {
    unsigned char *out = buffer;
    out[0] = 0x00;
    out[1] = 0x01;
    out[2] = 0x00;
    out[3] = 0x00;
    out += 4;
    size_t kept = 0, depth = 0;
    const sTLV_TREE_NODE *node = top;
    for (;;) {
        const sTLV_TREE_NODE *child = node->firstChild;
        const sTLV_TREE_NODE *sibling = node->next;
        const uint32_t length = node->data != nullptr ? node->length : 0u;
        out[0] = 0x81;
        std::memcpy(out + 1, &node->tag, 4);
        std::memcpy(out + 5, &length, 4);
        copyData(out + 9, node->data, length);
        out += 9 + size_t{length};
        if (child != nullptr) {
            *out++ = 0x82;
            if (sibling != nullptr && node != top) stack[kept++] = Resume{node, depth};
            ++depth;
            node = child;
        } else if (node == top) {
            break;
        } else if (sibling != nullptr) {
            node = sibling;
        } else if (kept != 0) {
            const Resume &r = stack[--kept];
            std::memset(out, 0x83, depth - r.depth);
            out += depth - r.depth;
            depth = r.depth;
            node = r.node->next;
        } else {
            std::memset(out, 0x83, depth);
            out += depth;
            break;
        }
    }
    *out++ = 0xFF;
    return static_cast<size_t>(out - buffer);
}

// ---- one workload, all contenders ------------------------------------------

struct Workload {
    std::string name;
    bool peers;  // the peers refuse the deep chain at their nesting limits
    sTLV_TREE_NODE *tlv = nullptr;
    std::vector<unsigned char> stream;
    std::vector<unsigned char> scratch;
    DepthChains chains;          // the breadth-first floor's tables
    std::vector<Resume> resume;  // the walk floor's stack
    cbor_item_t *cbor = nullptr;
    std::vector<unsigned char> cborStream;
    msgpack_zone zone{};
    msgpack_object msgpack{};
    std::vector<char> msgpackStream;
};

Workload *makeWorkload(const std::string &name, const TreePlan &s, bool peers) {
    auto *w = new Workload;
    w->name = name;
    w->peers = peers;
    w->tlv = buildTlv(s);
    w->stream.resize(static_cast<size_t>(TlvTree_GetSerializationSize(w->tlv, 0)));
    TlvTree_Serialize(w->tlv, 0, w->stream.data(), static_cast<unsigned int>(w->stream.size()));
    w->scratch.resize(w->stream.size());
    w->chains.head.resize(s.size() + 1);
    w->chains.tail.resize(s.size() + 1);
    w->resume.resize(s.size());
    if (walkFloor(w->tlv, w->scratch.data(), w->resume.data()) != w->stream.size() ||
        w->scratch != w->stream) {
        std::fprintf(stderr, "%s: the walk floor does not write the stream\n", name.c_str());
        std::exit(1);
    }
    if (peers) {
        w->cbor = buildCbor(s);
        unsigned char *encoded = nullptr;
        size_t capacity = 0;
        const size_t length = cbor_serialize_alloc(w->cbor, &encoded, &capacity);
        w->cborStream.assign(encoded, encoded + length);
        std::free(encoded);
        msgpack_zone_init(&w->zone, 1 << 16);
        w->msgpack = buildMsgpack(s, &w->zone);
        msgpack_sbuffer sb;
        msgpack_sbuffer_init(&sb);
        msgpack_packer pk;
        msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
        msgpack_pack_object(&pk, w->msgpack);
        w->msgpackStream.assign(sb.data, sb.data + sb.size);
        msgpack_sbuffer_destroy(&sb);
    }
    return w;
}

void registerWorkload(Workload *w) {
    const std::string &n = w->name;
    const auto bytes = static_cast<int64_t>(w->stream.size());
    benchmark::RegisterBenchmark(("size/tlv/" + n).c_str(), [w, bytes](benchmark::State &st) {
        for (auto _ : st) benchmark::DoNotOptimize(TlvTree_GetSerializationSize(w->tlv, 0));
        st.SetBytesProcessed(st.iterations() * bytes);
    });
    benchmark::RegisterBenchmark(("serialize/tlv/" + n).c_str(), [w, bytes](benchmark::State &st) {
        std::vector<unsigned char> out(w->stream.size());
        for (auto _ : st) {
            benchmark::DoNotOptimize(
                TlvTree_Serialize(w->tlv, 0, out.data(), static_cast<unsigned int>(out.size())));
            benchmark::ClobberMemory();
        }
        st.SetBytesProcessed(st.iterations() * bytes);
    });
    benchmark::RegisterBenchmark(
        ("serialize/memcpy/" + n).c_str(), [w, bytes](benchmark::State &st) {
            std::vector<unsigned char> out(w->stream.size());
            for (auto _ : st) {
                std::memcpy(out.data(), w->stream.data(), w->stream.size());
                benchmark::ClobberMemory();
            }
            st.SetBytesProcessed(st.iterations() * bytes);
        });
    benchmark::RegisterBenchmark(
        ("serialize/walkfloor/" + n).c_str(), [w, bytes](benchmark::State &st) {
            std::vector<unsigned char> out(w->stream.size());
            for (auto _ : st) {
                benchmark::DoNotOptimize(walkFloor(w->tlv, out.data(), w->resume.data()));
                benchmark::ClobberMemory();
            }
            st.SetBytesProcessed(st.iterations() * bytes);
        });
    benchmark::RegisterBenchmark(
        ("unserialize/tlv/" + n).c_str(), [w, bytes](benchmark::State &st) {
            for (auto _ : st) {
                sTLV_TREE_NODE *tree = nullptr;
                if (TlvTree_Unserialize(&tree, 0, w->stream.data(),
                                        static_cast<unsigned int>(w->stream.size())) != 0) {
                    st.SkipWithError("read failed");
                    break;
                }
                TlvTree_Release(tree);
            }
            st.SetBytesProcessed(st.iterations() * bytes);
        });
    benchmark::RegisterBenchmark(
        ("unserialize/scan/" + n).c_str(), [w, bytes](benchmark::State &st) {
            for (auto _ : st) {
                benchmark::DoNotOptimize(
                    linearScan(w->stream.data(), w->stream.size(), w->scratch.data()));
                benchmark::ClobberMemory();
            }
            st.SetBytesProcessed(st.iterations() * bytes);
        });
    benchmark::RegisterBenchmark(
        ("unserialize/floor/" + n).c_str(), [w, bytes](benchmark::State &st) {
            for (auto _ : st) {
                benchmark::DoNotOptimize(allocationFloor(w->stream.data(), w->stream.size()));
                benchmark::ClobberMemory();
            }
            st.SetBytesProcessed(st.iterations() * bytes);
        });
    benchmark::RegisterBenchmark(
        ("unserialize/bfsfloor/" + n).c_str(), [w, bytes](benchmark::State &st) {
            for (auto _ : st) {
                benchmark::DoNotOptimize(
                    breadthFirstFloor(w->stream.data(), w->stream.size(), w->chains));
                benchmark::ClobberMemory();
            }
            st.SetBytesProcessed(st.iterations() * bytes);
        });
    if (!w->peers) return;
    benchmark::RegisterBenchmark(("serialize/cbor/" + n).c_str(), [w](benchmark::State &st) {
        std::vector<unsigned char> out(w->cborStream.size());
        for (auto _ : st) {
            benchmark::DoNotOptimize(cbor_serialize(w->cbor, out.data(), out.size()));
            benchmark::ClobberMemory();
        }
    });
    benchmark::RegisterBenchmark(("serialize/msgpack/" + n).c_str(), [w](benchmark::State &st) {
        std::vector<char> out(w->msgpackStream.size());
        for (auto _ : st) {
            FixedBuffer fb{out.data(), 0, out.size()};
            msgpack_packer pk;
            msgpack_packer_init(&pk, &fb, fixedWrite);
            benchmark::DoNotOptimize(msgpack_pack_object(&pk, w->msgpack));
            benchmark::ClobberMemory();
        }
    });
    benchmark::RegisterBenchmark(("unserialize/cbor/" + n).c_str(), [w](benchmark::State &st) {
        for (auto _ : st) {
            cbor_load_result result;
            cbor_item_t *item = cbor_load(w->cborStream.data(), w->cborStream.size(), &result);
            if (item == nullptr) {
                st.SkipWithError("cbor_load failed");
                break;
            }
            cbor_decref(&item);
        }
    });
    benchmark::RegisterBenchmark(("unserialize/msgpack/" + n).c_str(), [w](benchmark::State &st) {
        for (auto _ : st) {
            msgpack_unpacked result;
            msgpack_unpacked_init(&result);
            size_t offset = 0;
            if (msgpack_unpack_next(&result, w->msgpackStream.data(), w->msgpackStream.size(),
                                    &offset) != MSGPACK_UNPACK_SUCCESS) {
                st.SkipWithError("msgpack_unpack_next failed");
                break;
            }
            msgpack_unpacked_destroy(&result);
        }
    });
}

}  // namespace

int main(int argc, char **argv) {
    // Workloads live for the whole run; the process exit reclaims them.
    registerWorkload(makeWorkload("discovery", discoveryReply(), true));
    registerWorkload(makeWorkload("wide", wideTree(), true));
    registerWorkload(makeWorkload("deep", deepChain(), false));
    registerWorkload(makeWorkload("document", documentTree(), true));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
