// One step of the depth-first pre-order walk, shared by the exported walker,
// Find, Copy, the writer and the size function. It is a template so that the
// stream functions get their callbacks inlined while the exported walker takes
// plain (optional) function pointers; every user therefore walks in exactly
// the same order, and the writer and the size function cannot disagree.
#ifndef VYN_TLV_WALK_H
#define VYN_TLV_WALK_H

#include <cstddef>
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
// before a node's first child, and up(levels) for each climb of one or more
// levels; any of them returning false stops the walk, and the result is then
// false. up(levels) that fails must have done for the levels that fit what a
// run of single levels would have done.
//
// Climbing back up does not follow the parent links: the walk remembers, on
// the C stack, the ancestors that have a next sibling (the only places a
// climb can stop) with their depths, so a climb is up() once per level and
// then one jump to that sibling, touching none of the nodes in between. A
// chain of nested nodes then costs no second pass through nodes that have
// long left the cache. Only the deepest kRemembered such ancestors are kept;
// past them the walk climbs the parent links as before, so it allocates
// nothing and has no depth limit.
template <class Visit, class Down, class Up>
__attribute__((always_inline)) inline bool walkSubtree(const sTLV_TREE_NODE *top, Visit visit,
                                                       Down down, Up up) {
    constexpr size_t kRemembered = 64;  // a power of two: a ring
    struct Ancestor {
        const sTLV_TREE_NODE *node;
        size_t depth;
    };
    Ancestor ring[kRemembered];
    size_t kept = 0;       // ring entries in use, the deepest ancestor last
    size_t forgotten = 0;  // ancestors with a sibling that fell out of the ring
    size_t head = 0;       // ring index one past the deepest ancestor
    size_t depth = 0;      // levels below top
    const sTLV_TREE_NODE *node = top;
    for (;;) {
        const sTLV_TREE_NODE *child = node->firstChild;
        const sTLV_TREE_NODE *sibling = node->next;
        if (!visit(node)) {
            return false;
        }
        if (child != nullptr) {
            if (!down()) {
                return false;
            }
            // top's own siblings are not part of the walk.
            if (sibling != nullptr && node != top) {
                if (kept == kRemembered) {
                    ++forgotten;
                } else {
                    ++kept;
                }
                ring[head] = Ancestor{node, depth};
                head = (head + 1) & (kRemembered - 1);
            }
            ++depth;
            node = child;
            continue;
        }
        if (node == top) {
            return true;
        }
        if (sibling != nullptr) {
            node = sibling;
            continue;
        }
        if (kept != 0) {
            head = (head - 1) & (kRemembered - 1);
            --kept;
            const Ancestor &stop = ring[head];
            if (!up(depth - stop.depth)) {
                return false;
            }
            depth = stop.depth;
            node = stop.node->next;
            continue;
        }
        if (forgotten == 0) {
            // No ancestor below top has a sibling: the walk ends at top.
            return up(depth);
        }
        // The nearest ancestor with a sibling is one the ring forgot.
        --forgotten;
        do {
            if (!up(size_t{1})) {
                return false;
            }
            node = node->parent;
            --depth;
        } while (node->next == nullptr);
        node = node->next;
    }
}

}  // namespace vyn::tlv

#endif  // VYN_TLV_WALK_H
