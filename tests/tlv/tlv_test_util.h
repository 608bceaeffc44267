// Small helpers shared by the TLV tests: owning roots, byte views, shape
// comparison.
#ifndef VYN_TLV_TEST_UTIL_H
#define VYN_TLV_TEST_UTIL_H

#include <memory>
#include <string>
#include <vector>

#include "TlvTree.h"

namespace vyn::test {

struct Releaser {
    void operator()(sTLV_TREE_NODE *node) const { TlvTree_Release(node); }
};
using Tree = std::unique_ptr<sTLV_TREE_NODE, Releaser>;

using Bytes = std::vector<unsigned char>;

inline Bytes dataOf(const sTLV_TREE_NODE *node) {
    const auto *p = static_cast<const unsigned char *>(TlvTree_GetData(node));
    return p == nullptr ? Bytes{} : Bytes(p, p + TlvTree_GetLength(node));
}

// Pre-order listing "tag:len(children)" of the subtree, used to compare
// shapes without recursion in the test either.
inline std::string describe(const sTLV_TREE_NODE *top) {
    std::string out;
    for (const sTLV_TREE_NODE *n = top; n != nullptr; n = TlvTree_Iterate(n, top)) {
        int depth = 0;
        for (const sTLV_TREE_NODE *p = n; p != top; p = TlvTree_GetParent(p)) ++depth;
        out += std::to_string(depth) + "/" + std::to_string(TlvTree_GetTag(n)) + ":";
        for (unsigned char b : dataOf(n)) out += std::to_string(b) + ",";
        out += ";";
    }
    return out;
}

inline Bytes serialize(sTLV_TREE_NODE *tree) {
    int size = TlvTree_GetSerializationSize(tree, 0);
    if (size < 0) return {};
    Bytes out(static_cast<size_t>(size));
    int written = TlvTree_Serialize(tree, 0, out.data(), static_cast<unsigned int>(out.size()));
    if (written != size) return {};
    return out;
}

}  // namespace vyn::test

#endif
