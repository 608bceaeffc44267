// The TLV node operations driven by a program read from the input: build,
// graft, release, copy, store data, find, walk and round-trip trees in any
// order. The host reaches all of these through the exported functions, so
// each step is checked against what the contract promises (results, data
// stored, links), and AddressSanitizer/LeakSanitizer watch every block.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace {

using vyn::test::checkTree;
using vyn::test::sameTree;

// pickNode draws a single byte to choose a tree, so this limit must stay within 256 for each root
// to remain reachable.
constexpr std::size_t kMaxRoots = 16;
// Bounds the cost of one input: after each step the links of all live trees are checked again, so
// time grows with steps times nodes.
constexpr std::size_t kMaxSteps = 256;

// Needs a non-null node. The graft step uses it to predict a refused cycle, the release step to
// count a whole tree from an inner parent.
sTLV_TREE_NODE *rootOf(sTLV_TREE_NODE *n) {
    while (n->parent != nullptr) n = n->parent;
    return n;
}

// Returns a copy, so the bytes taken before a call can still be compared after that call has
// replaced or freed the node's block. A node without data gives an empty string.
std::string dataOf(const sTLV_TREE_NODE *n) {
    return n->data ? std::string(reinterpret_cast<const char *>(n->data), n->length)
                   : std::string();
}

// Counts top itself, so any non-null node gives at least 1, which pickNode relies on for its
// modulo.
std::size_t countNodes(const sTLV_TREE_NODE *top) {
    std::size_t count = 0;
    for (const sTLV_TREE_NODE *n = top; n != nullptr; n = TlvTree_Iterate(n, top)) ++count;
    return count;
}

// Owns the trees: roots holds exactly the parentless nodes still alive, and an inner node belongs
// to its tree. A step that creates, grafts or frees a root has to update the list through adopt or
// forget, otherwise the destructor would free a tree twice or leak it.
struct Program {
    FuzzedDataProvider in;
    std::vector<sTLV_TREE_NODE *> roots;

    Program(const uint8_t *data, size_t size) : in(data, size) {}

    ~Program() {
        for (sTLV_TREE_NODE *r : roots) TlvTree_Release(r);
    }

    // Any node of any tree, or null when there is none.
    sTLV_TREE_NODE *pickNode() {
        // Without this test the modulo below would divide by zero. Callers get null and either
        // skip the step or pass the null on as a case of its own.
        if (roots.empty()) return nullptr;
        sTLV_TREE_NODE *top = roots[in.ConsumeIntegral<uint8_t>() % roots.size()];
        // The remainder is smaller than the node count, so the walk cannot run off the end. With 5
        // nodes and a drawn 12, steps is 2 and the third node of the walk is returned.
        std::size_t steps = in.ConsumeIntegral<uint16_t>() % countNodes(top);
        sTLV_TREE_NODE *n = top;
        while (steps-- > 0) n = TlvTree_Iterate(n, top);
        return n;
    }

    // Takes ownership. Once 16 roots are held the new tree is freed at once, so callers finish
    // their checks first and do not touch the node afterwards.
    void adopt(sTLV_TREE_NODE *root) {
        FUZZ_CHECK(root->parent == nullptr);
        if (roots.size() < kMaxRoots) {
            roots.push_back(root);
        } else {
            TlvTree_Release(root);
        }
    }

    // The root must be in the list: erasing the end iterator that a failed find returns is
    // undefined behaviour.
    void forget(sTLV_TREE_NODE *root) { roots.erase(std::find(roots.begin(), roots.end(), root)); }

    // An empty node must have a null data pointer, not just length 0. In that case bytes is not
    // read and may be null.
    static void expectData(const sTLV_TREE_NODE *n, const void *bytes, std::size_t length) {
        FUZZ_CHECK(TlvTree_GetLength(n) == length);
        if (length == 0) {
            FUZZ_CHECK(TlvTree_GetData(n) == nullptr);
        } else {
            FUZZ_CHECK(std::memcmp(TlvTree_GetData(n), bytes, length) == 0);
        }
    }

    // formerLast has to be read before the call that appends, since that call changes lastChild.
    // It is null when the child is the parent's first.
    static void expectAppended(const sTLV_TREE_NODE *parent, const sTLV_TREE_NODE *child,
                               const sTLV_TREE_NODE *formerLast) {
        FUZZ_CHECK(child->parent == parent);
        FUZZ_CHECK(parent->lastChild == child);
        FUZZ_CHECK(child->previous == formerLast);
        FUZZ_CHECK(child->next == nullptr);
    }

    void step() {
        switch (in.ConsumeIntegralInRange<int>(0, 13)) {
            case 0: {
                const unsigned tag = in.ConsumeIntegral<uint32_t>();
                sTLV_TREE_NODE *r = TlvTree_New(tag);
                FUZZ_CHECK(r != nullptr && r->tag == tag && r->firstChild == nullptr);
                expectData(r, nullptr, 0);
                adopt(r);
                break;
            }
            case 1: {
                // A null parent is valid here: the new node then stands alone and becomes a root.
                sTLV_TREE_NODE *parent = in.ConsumeBool() ? pickNode() : nullptr;
                const unsigned tag = in.ConsumeIntegral<uint32_t>();
                const std::string bytes = in.ConsumeRandomLengthString(64);
                // The drawn size is still passed along with a null source, so null with size 10
                // must give an empty node, not 10 unset bytes.
                const bool nullData = in.ConsumeBool();
                const sTLV_TREE_NODE *formerLast = parent ? parent->lastChild : nullptr;
                sTLV_TREE_NODE *c = TlvTree_AddChild(parent, tag, nullData ? nullptr : bytes.data(),
                                                     static_cast<unsigned>(bytes.size()));
                FUZZ_CHECK(c != nullptr && c->tag == tag);
                expectData(c, bytes.data(), nullData ? 0 : bytes.size());
                if (parent) {
                    expectAppended(parent, c, formerLast);
                } else {
                    adopt(c);
                }
                break;
            }
            case 2: {
                sTLV_TREE_NODE *parent = pickNode();
                if (!parent) break;
                const uint32_t value = in.ConsumeIntegral<uint32_t>();
                // Size 5 is drawn on purpose to reach the refusal, which must return null and
                // leave the parent's last child as it was.
                const unsigned size = in.ConsumeIntegralInRange<unsigned>(0, 5);
                sTLV_TREE_NODE *former = parent->lastChild;
                sTLV_TREE_NODE *c = TlvTree_AddChildInteger(parent, 7, value, size);
                if (size > 4) {
                    FUZZ_CHECK(c == nullptr && parent->lastChild == former);
                    break;
                }
                // Built with shifts, so the expected order does not depend on the machine. Value
                // 0x11223344 with size 2 must be stored as 44 33.
                const unsigned char le[4] = {static_cast<unsigned char>(value),
                                             static_cast<unsigned char>(value >> 8),
                                             static_cast<unsigned char>(value >> 16),
                                             static_cast<unsigned char>(value >> 24)};
                FUZZ_CHECK(c != nullptr);
                expectData(c, le, size);
                expectAppended(parent, c, former);
                break;
            }
            case 3: {
                sTLV_TREE_NODE *parent = pickNode();
                const std::string text = in.ConsumeRandomLengthString(64);
                sTLV_TREE_NODE *c = TlvTree_AddChildString(parent, 9, text.c_str());
                FUZZ_CHECK(c != nullptr);
                // The text may contain NUL bytes, and only the part before the first one counts,
                // plus its terminator: "ab", NUL, "cd" gives length 3, and an empty text gives 1.
                expectData(c, text.c_str(), std::strlen(text.c_str()) + 1);
                if (!parent) adopt(c);
                break;
            }
            case 4: {
                sTLV_TREE_NODE *parent = pickNode();
                sTLV_TREE_NODE *child = pickNode();
                if (!parent || !child) break;
                // Computed before the call, which changes the links. A child that has a parent is
                // already owned; a child that is the root above parent, or parent itself, would
                // close a cycle.
                const bool refused = child->parent != nullptr || rootOf(parent) == child;
                sTLV_TREE_NODE *former = parent->lastChild;
                const int result = TlvTree_Graft(parent, child);
                if (refused) {
                    FUZZ_CHECK(result == -1006);
                    FUZZ_CHECK(parent->lastChild == former);
                } else {
                    FUZZ_CHECK(result == 0);
                    expectAppended(parent, child, former);
                    // The child now belongs to the parent's tree. Left in roots, it would be
                    // released a second time.
                    forget(child);
                }
                FUZZ_CHECK(TlvTree_Graft(nullptr, child) == -1006);
                FUZZ_CHECK(TlvTree_Graft(parent, nullptr) == -1006);
                break;
            }
            case 5: {
                sTLV_TREE_NODE *n = pickNode();
                if (!n) break;
                sTLV_TREE_NODE *parent = n->parent;
                if (!parent) forget(n);
                // Both counts must be taken while the nodes still exist. Releasing a subtree of 3
                // in a tree of 7 must leave 4.
                const std::size_t before = parent ? countNodes(rootOf(parent)) : 0;
                const std::size_t gone = countNodes(n);
                TlvTree_Release(n);
                if (parent) FUZZ_CHECK(countNodes(rootOf(parent)) == before - gone);
                TlvTree_Release(nullptr);
                break;
            }
            case 6: {
                sTLV_TREE_NODE *n = pickNode();
                if (!n) break;
                // Equal lengths are forced on some runs because a null source behaves differently
                // there, and random lengths would seldom match.
                const bool sameLength = in.ConsumeBool() && n->length != 0;
                std::string bytes = sameLength ? in.ConsumeBytesAsString(n->length)
                                               : in.ConsumeRandomLengthString(64);
                // The provider returns fewer bytes than asked when the input runs out, so the rest
                // is padded to keep the length equal.
                if (sameLength) bytes.resize(n->length, '\0');
                const bool nullData = in.ConsumeBool();
                const std::string old = dataOf(n);
                const int result = TlvTree_SetData(n, nullData ? nullptr : bytes.data(),
                                                   static_cast<unsigned>(bytes.size()));
                FUZZ_CHECK(result == 0);
                // With 4 bytes stored, a null source of size 4 keeps them, while a null source of
                // size 6 empties the node.
                if (nullData && bytes.size() == old.size() && !old.empty()) {
                    expectData(n, old.data(), old.size());  // same length, no source: unchanged
                } else {
                    expectData(n, bytes.data(), nullData ? 0 : bytes.size());
                }
                break;
            }
            case 7: {
                sTLV_TREE_NODE *n = pickNode();
                if (!n) break;
                const uint32_t value = in.ConsumeIntegral<uint32_t>();
                const unsigned size = in.ConsumeIntegralInRange<unsigned>(0, 6);
                const std::string old = dataOf(n);
                const int result = TlvTree_SetDataInteger(n, value, size);
                if (size > 4) {
                    // A refused size must leave the former data in place, hence the copy taken
                    // before the call.
                    FUZZ_CHECK(result == -1005);
                    expectData(n, old.data(), old.size());
                } else {
                    const unsigned char le[4] = {static_cast<unsigned char>(value),
                                                 static_cast<unsigned char>(value >> 8),
                                                 static_cast<unsigned char>(value >> 16),
                                                 static_cast<unsigned char>(value >> 24)};
                    FUZZ_CHECK(result == 0);
                    expectData(n, le, size);
                }
                break;
            }
            case 8: {
                sTLV_TREE_NODE *n = pickNode();
                if (!n) break;
                const unsigned tag = in.ConsumeIntegral<uint32_t>();
                TlvTree_SetTag(n, tag);
                FUZZ_CHECK(TlvTree_GetTag(n) == tag);
                break;
            }
            case 9: {
                sTLV_TREE_NODE *n = pickNode();
                sTLV_TREE_NODE *copy = TlvTree_Copy(n);
                if (!n) {
                    FUZZ_CHECK(copy == nullptr);
                    break;
                }
                // The copy of an inner node must be detached, because it is adopted as a root of
                // its own.
                FUZZ_CHECK(copy != nullptr && copy->parent == nullptr);
                FUZZ_CHECK(sameTree(n, copy));
                FUZZ_CHECK(checkTree(copy) == countNodes(n));
                adopt(copy);
                break;
            }
            case 10: {
                sTLV_TREE_NODE *n = pickNode();
                const unsigned tag =
                    in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>() : (n ? n->tag : 0);
                const unsigned index = in.ConsumeIntegralInRange<unsigned>(0, 8);
                const sTLV_TREE_NODE *expected = nullptr;
                unsigned seen = 0;
                for (const sTLV_TREE_NODE *m = n; m != nullptr; m = TlvTree_Iterate(m, n)) {
                    // The index counts matches only, from zero and including n itself: for tags 7,
                    // 9, 7, 7 and index 1 the third node is expected.
                    if (m->tag == tag && seen++ == index) {
                        expected = m;
                        break;
                    }
                }
                FUZZ_CHECK(TlvTree_Find(n, tag, index) == expected);
                break;
            }
            case 11: {
                sTLV_TREE_NODE *n = pickNode();
                // The node may be null here: an empty tree still serializes, to at least 5 bytes,
                // and must read back as null.
                const int size = TlvTree_GetSerializationSize(n, 0);
                FUZZ_CHECK(size >= 5);
                std::vector<unsigned char> stream(static_cast<std::size_t>(size));
                FUZZ_CHECK(TlvTree_Serialize(n, 0, stream.data(), static_cast<unsigned>(size)) ==
                           size);
                // A non-null marker that is never dereferenced. It shows that reading an empty
                // tree really sets the output to null.
                sTLV_TREE_NODE *back = reinterpret_cast<sTLV_TREE_NODE *>(uintptr_t{0x10});
                FUZZ_CHECK(
                    TlvTree_Unserialize(&back, 0, stream.data(), static_cast<unsigned>(size)) == 0);
                if (!n) {
                    FUZZ_CHECK(back == nullptr);
                    break;
                }
                FUZZ_CHECK(back != nullptr && sameTree(n, back));
                TlvTree_Release(back);
                break;
            }
            case 12: {
                // The size is the formula over the subtree: 4 + sum(9 + length) + 2 per inner node
                // + 1.
                sTLV_TREE_NODE *n = pickNode();
                long long expected = 5;
                for (const sTLV_TREE_NODE *m = n; m != nullptr; m = TlvTree_Iterate(m, n)) {
                    // A root with 3 data bytes and one child with 2 gives 5 + (9 + 3 + 2) + (9 +
                    // 2) = 30.
                    expected += 9 + m->length + (m->firstChild ? 2 : 0);
                }
                FUZZ_CHECK(TlvTree_GetSerializationSize(n, 0) == expected);
                FUZZ_CHECK(TlvTree_GetSerializationSize(n, 1) == -1000);
                break;
            }
            case 13: {
                // The walk of a subtree visits its nodes once each and never leaves it.
                sTLV_TREE_NODE *n = pickNode();
                if (!n) break;
                for (const sTLV_TREE_NODE *m = TlvTree_Iterate(n, n); m != nullptr;
                     m = TlvTree_Iterate(m, n)) {
                    const sTLV_TREE_NODE *up = m;
                    while (up != nullptr && up != n) up = up->parent;
                    // If the walk had left the subtree, climbing from m would end at null instead
                    // of n.
                    FUZZ_CHECK(up == n);
                }
                break;
            }
        }
    }

    void run() {
        // A step that starts with too few bytes still completes, since the provider then returns
        // minimum values and short strings.
        for (std::size_t i = 0; i < kMaxSteps && in.remaining_bytes() > 0; ++i) {
            step();
            // Checking after each step ties a broken link to the operation that caused it.
            for (sTLV_TREE_NODE *r : roots) checkTree(r);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The destructor frees the remaining trees before the return, so a block still allocated after
    // the call is a real leak.
    Program program(data, size);
    program.run();
    return 0;
}
