// Checks shared by the fuzz targets. A broken property is a finding: the
// target prints what broke and aborts, so libFuzzer saves the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "TlvTree.h"

#define FUZZ_CHECK(cond)                                                                     \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

namespace vyn::test {

// Link invariants of a whole subtree: children doubly linked, first/last
// pointing at the two ends, every child's parent pointing back, no data block
// of zero bytes. Iterative, like the code under test. Returns the node count.
inline std::size_t checkTree(const sTLV_TREE_NODE *top) {
    std::size_t count = 0;
    for (const sTLV_TREE_NODE *n = top; n != nullptr; n = TlvTree_Iterate(n, top)) {
        ++count;
        FUZZ_CHECK((n->data == nullptr) == (n->length == 0));
        FUZZ_CHECK(TlvTree_GetLength(n) == n->length);
        FUZZ_CHECK(TlvTree_GetData(n) == n->data);
        FUZZ_CHECK((n->firstChild == nullptr) == (n->lastChild == nullptr));
        const sTLV_TREE_NODE *previous = nullptr;
        for (const sTLV_TREE_NODE *c = n->firstChild; c != nullptr; c = c->next) {
            FUZZ_CHECK(c->parent == n);
            FUZZ_CHECK(c->previous == previous);
            previous = c;
        }
        FUZZ_CHECK(n->lastChild == previous);
    }
    return count;
}

// Same tags, lengths, data bytes and shape, walked in step.
inline bool sameTree(const sTLV_TREE_NODE *a, const sTLV_TREE_NODE *b) {
    const sTLV_TREE_NODE *topA = a;
    const sTLV_TREE_NODE *topB = b;
    while (a != nullptr && b != nullptr) {
        if (a->tag != b->tag || a->length != b->length) return false;
        if (a->length != 0 && std::memcmp(a->data, b->data, a->length) != 0) return false;
        if ((a->firstChild == nullptr) != (b->firstChild == nullptr)) return false;
        if ((a->next == nullptr) != (b->next == nullptr) && a != topA) return false;
        a = TlvTree_Iterate(a, topA);
        b = TlvTree_Iterate(b, topB);
    }
    return a == nullptr && b == nullptr;
}

}  // namespace vyn::test
