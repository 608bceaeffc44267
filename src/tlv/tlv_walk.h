// One step of the depth-first pre-order walk, shared by the exported walker,
// Find, Copy, the writer and the size function. It is a template so that the
// stream functions get their callbacks inlined while the exported walker takes
// plain (optional) function pointers; every user therefore walks in exactly
// the same order, and the writer and the size function cannot disagree.
#ifndef VYN_TLV_WALK_H
#define VYN_TLV_WALK_H

#include <type_traits>

#include "tlv/tlv_internal.h"

namespace vyn::tlv {

// Stands for a callback left out, at compile time.
struct NoCallback {};

template <class F>
inline void invokeCallback(F f, const sTLV_TREE_NODE *from, const sTLV_TREE_NODE *to,
                           void *context) {
    if constexpr (std::is_same_v<F, NoCallback>) {
        (void)f;
        (void)from;
        (void)to;
        (void)context;
    } else if constexpr (std::is_pointer_v<F>) {
        if (f != nullptr) {
            (void)f(from, to, context);
        }
    } else {
        (void)f(from, to, context);
    }
}

// Bounded amount of work per level climbed, no recursion, no allocation.
// Links are read again after each callback, as a callback may have run code
// that looks at the tree.
template <class Down, class Up, class Next>
inline sTLV_TREE_NODE *walkStep(const sTLV_TREE_NODE *node, const sTLV_TREE_NODE *top, Down down,
                                Up up, Next next, void *context) {
    if (node->firstChild != nullptr) {
        invokeCallback(down, node, node->firstChild, context);
        return node->firstChild;
    }
    if (node == top) {
        return nullptr;
    }
    if (node->next != nullptr) {
        invokeCallback(next, node, node->next, context);
        return node->next;
    }
    for (;;) {
        invokeCallback(up, node, node->parent, context);
        node = node->parent;
        if (node == top || node == nullptr) {
            return nullptr;
        }
        if (node->next != nullptr) {
            invokeCallback(next, node, node->next, context);
            return node->next;
        }
    }
}

// The whole pre-order walk of the subtree of top, for the stream functions:
// the same order as repeated walkStep calls from top (so the size function
// and the writer still cannot disagree), as one loop with no callback
// pointers and each link read once. visit(node) runs for every node, down()
// before a node's first child, up() for every level climbed; any of them
// returning false stops the walk, and the result is then false.
template <class Visit, class Down, class Up>
inline bool walkSubtree(const sTLV_TREE_NODE *top, Visit visit, Down down, Up up) {
    const sTLV_TREE_NODE *node = top;
    for (;;) {
        const sTLV_TREE_NODE *child = node->firstChild;
        if (!visit(node)) {
            return false;
        }
        if (child != nullptr) {
            if (!down()) {
                return false;
            }
            node = child;
            continue;
        }
        if (node == top) {
            return true;
        }
        const sTLV_TREE_NODE *sibling = node->next;
        while (sibling == nullptr) {
            if (!up()) {
                return false;
            }
            node = node->parent;
            if (node == top || node == nullptr) {
                return true;
            }
            sibling = node->next;
        }
        node = sibling;
    }
}

}  // namespace vyn::tlv

#endif  // VYN_TLV_WALK_H
