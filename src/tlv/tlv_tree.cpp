// TLV tree nodes: creation, linking, release, search, copy and data.
//
// Everything here is plain C-style code over malloc/free; the exported
// functions still pass through the library's one exception barrier, so that
// holds whatever the code below becomes. Every loop is iterative so that a
// tree of any depth is safe on a small thread stack.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "frame/c_boundary.h"
#include "tlv/tlv_internal.h"
#include "tlv/tlv_walk.h"

namespace {

// Integer data: the size low-order bytes of value, least significant first,
// whatever the host byte order.
inline void integerBytes(unsigned int value, unsigned int size, unsigned char out[4]) {
    for (unsigned int i = 0; i < size; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8u * i));
    }
}

// Length of a string with its NUL, or 0 (treated as "cannot be stored") when
// it would not fit the 32-bit length field.
inline unsigned int stringLength(const char *string, bool *tooLong) {
    size_t n = std::strlen(string);
    if (n >= UINT_MAX) {
        *tooLong = true;
        return 0;
    }
    *tooLong = false;
    return static_cast<unsigned int>(n + 1);
}

}  // namespace

sTLV_TREE_NODE *__TlvTree_NewNode(sTLV_TREE_NODE *parent, unsigned int tag) {
    auto *node = static_cast<sTLV_TREE_NODE *>(std::malloc(sizeof(sTLV_TREE_NODE)));
    if (node == nullptr) {
        return nullptr;
    }
    node->parent = parent;
    node->tag = tag;
    node->length = 0;
    node->data = nullptr;
    node->previous = nullptr;
    node->next = nullptr;
    node->firstChild = nullptr;
    node->lastChild = nullptr;
    return node;
}

sTLV_TREE_NODE *__TlvTree_New(unsigned int tag) { return __TlvTree_NewNode(nullptr, tag); }

sTLV_TREE_NODE *__TlvTree_AddChild(sTLV_TREE_NODE *parent, unsigned int tag, const void *data,
                                   unsigned int length) {
    sTLV_TREE_NODE *node = __TlvTree_NewNode(parent, tag);
    if (node == nullptr) {
        return nullptr;
    }
    // A data block that cannot be allocated leaves the node without data;
    // the node is still added.
    (void)__TlvTree_SetData(node, data, length);
    if (parent != nullptr) {
        vyn::tlv::appendChild(parent, node);
    }
    return node;
}

int __TlvTree_Graft(sTLV_TREE_NODE *parent, sTLV_TREE_NODE *child) {
    if (parent == nullptr || child == nullptr || child->parent != nullptr) {
        return vyn::tlv::kBadGraft;
    }
    // child is a root, so it contains parent exactly when it is parent's root.
    const sTLV_TREE_NODE *root = parent;
    while (root->parent != nullptr) {
        root = root->parent;
    }
    if (root == child) {
        return vyn::tlv::kBadGraft;
    }
    vyn::tlv::appendChild(parent, child);
    return vyn::tlv::kOk;
}

int __TlvTree_RemoveChild(sTLV_TREE_NODE *parent, sTLV_TREE_NODE *child) {
    if (parent == nullptr) {
        return vyn::tlv::kNotAChild;
    }
    sTLV_TREE_NODE *found = parent->firstChild;
    while (found != nullptr && found != child) {
        found = found->next;
    }
    if (found == nullptr) {
        return vyn::tlv::kNotAChild;
    }
    sTLV_TREE_NODE *before = child->previous;
    sTLV_TREE_NODE *after = child->next;
    if (before != nullptr) {
        before->next = after;
    } else {
        parent->firstChild = after;
    }
    if (after != nullptr) {
        after->previous = before;
    } else {
        parent->lastChild = before;
    }
    return vyn::tlv::kOk;
}

namespace {

// A node's two blocks. The release calls this directly rather than through
// the exported __TlvTree_DeleteNode, which, being exported, the compiler
// may not inline into its loop.
inline void freeNodeBlocks(sTLV_TREE_NODE *node) {
    std::free(node->data);
    std::free(node);
}

}  // namespace

void __TlvTree_DeleteNode(sTLV_TREE_NODE *node, int unlink) {
    if (node == nullptr) {
        return;
    }
    if (unlink != 0 && node->parent != nullptr) {
        (void)__TlvTree_RemoveChild(node->parent, node);
    }
    freeNodeBlocks(node);
}

void __TlvTree_Release(sTLV_TREE_NODE *node) {
    if (node == nullptr) {
        return;
    }
    // The descendants go in stream order (depth-first pre-order), the order
    // the reader allocates them in, and node last: of the orders measured in
    // bench/tlv this is the fastest for reading and releasing a like tree
    // again (breadth first, the former order, is slower on the document tree,
    // node first slower on the wide one; the figures are in bench/README.md).
    // The descendants' own links are the work list: before a node with
    // children is freed, its last child's next (null, as the last one) is
    // pointed at the node's own next, so that the walk goes on there once the
    // node's subtree is done. node's last child ends the list, so node's
    // siblings are never reached. No recursion, no memory.
    //
    // Each block is freed one step after it was read, so the miss on the
    // following element (asked for in advance) overlaps the two frees.
    sTLV_TREE_NODE *element = node->firstChild;
    sTLV_TREE_NODE *done = nullptr;
    while (element != nullptr) {
        sTLV_TREE_NODE *following = element->next;
        if (element->firstChild != nullptr) {
            element->lastChild->next = following;
            following = element->firstChild;
        }
        if (following != nullptr) {
            __builtin_prefetch(following);
        }
        if (element->data != nullptr) {
            __builtin_prefetch(element->data);
        }
        if (done != nullptr) {
            freeNodeBlocks(done);
        }
        done = element;
        element = following;
    }
    if (done != nullptr) {
        freeNodeBlocks(done);
    }
    __TlvTree_DeleteNode(node, 1);
}

sTLV_TREE_NODE *__TlvTree_GetNextNode(const sTLV_TREE_NODE *node, const sTLV_TREE_NODE *top,
                                      TlvTreeWalkCallback down, TlvTreeWalkCallback up,
                                      TlvTreeWalkCallback next, void *context) {
    if (node == nullptr) {
        return nullptr;
    }
    return vyn::tlv::walkStep(node, top, down, up, next, context);
}

sTLV_TREE_NODE *__TlvTree_Find(const sTLV_TREE_NODE *node, unsigned int tag, unsigned int index) {
    using vyn::tlv::NoCallback;
    const sTLV_TREE_NODE *top = node;
    while (node != nullptr) {
        if (node->tag == tag) {
            if (index == 0) {
                return const_cast<sTLV_TREE_NODE *>(node);
            }
            --index;
        }
        node = vyn::tlv::walkStep(node, top, NoCallback{}, NoCallback{}, NoCallback{}, nullptr);
    }
    return nullptr;
}

sTLV_TREE_NODE *__TlvTree_Copy(const sTLV_TREE_NODE *node) {
    if (node == nullptr) {
        return nullptr;
    }
    sTLV_TREE_NODE *root = __TlvTree_AddChild(nullptr, node->tag, node->data, node->length);
    if (root == nullptr) {
        return nullptr;
    }
    // source walks the original in pre-order; copy is the copy of source, so
    // the insertion point for source's children is copy, for its next sibling
    // copy's parent, and it climbs one level in the copy per level climbed.
    const sTLV_TREE_NODE *source = node;
    sTLV_TREE_NODE *copy = root;
    for (;;) {
        sTLV_TREE_NODE *insertion;
        if (source->firstChild != nullptr) {
            insertion = copy;
            source = source->firstChild;
        } else {
            if (source == node) {
                return root;
            }
            while (source->next == nullptr) {
                source = source->parent;
                copy = copy->parent;
                if (source == node) {
                    return root;
                }
            }
            insertion = copy->parent;
            source = source->next;
        }
        sTLV_TREE_NODE *made =
            __TlvTree_AddChild(insertion, source->tag, source->data, source->length);
        if (made == nullptr) {
            return root;
        }
        copy = made;
    }
}

sTLV_TREE_NODE *__TlvTree_GetFirstChild(const sTLV_TREE_NODE *node) { return node->firstChild; }
sTLV_TREE_NODE *__TlvTree_GetParent(const sTLV_TREE_NODE *node) { return node->parent; }
sTLV_TREE_NODE *__TlvTree_GetNext(const sTLV_TREE_NODE *node) { return node->next; }
unsigned int __TlvTree_GetTag(const sTLV_TREE_NODE *node) { return node->tag; }
unsigned int __TlvTree_GetLength(const sTLV_TREE_NODE *node) {
    return node->data != nullptr ? node->length : 0u;
}
void *__TlvTree_GetData(const sTLV_TREE_NODE *node) { return node->data; }
void __TlvTree_SetTag(sTLV_TREE_NODE *node, unsigned int tag) { node->tag = tag; }

int __TlvTree_SetData(sTLV_TREE_NODE *node, const void *data, unsigned int length) {
    // The source may lie inside the node's own block (a host storing a part of
    // a node's data back into it), so the old block is released only after the
    // new one has been filled, and the same-length copy tolerates overlap.
    if (node->data != nullptr && length == node->length) {
        if (data != nullptr) {
            std::memmove(node->data, data, length);
        }
        return vyn::tlv::kOk;
    }
    unsigned char *block = nullptr;
    int result = vyn::tlv::kOk;
    if (length != 0 && data != nullptr) {
        block = static_cast<unsigned char *>(std::malloc(length));
        if (block != nullptr) {
            std::memcpy(block, data, length);
        } else {
            result = vyn::tlv::kNoMemory;
        }
    }
    std::free(node->data);
    node->data = block;
    node->length = block != nullptr ? length : 0;
    return result;
}

// ---- public layer ---------------------------------------------------------

extern "C" {

sTLV_TREE_NODE *TlvTree_New(unsigned int tag) {
    return vyn::frame::cBoundary(nullptr, [&] { return __TlvTree_New(tag); });
}

sTLV_TREE_NODE *TlvTree_AddChild(sTLV_TREE_NODE *parent, unsigned int tag, const void *data,
                                 unsigned int length) {
    return vyn::frame::cBoundary(nullptr,
                                 [&] { return __TlvTree_AddChild(parent, tag, data, length); });
}

sTLV_TREE_NODE *TlvTree_AddChildInteger(sTLV_TREE_NODE *parent, unsigned int tag,
                                        unsigned int value, unsigned int size) {
    return vyn::frame::cBoundary(nullptr, [&]() -> sTLV_TREE_NODE * {
        if (size > 4) {
            return nullptr;
        }
        unsigned char bytes[4] = {0, 0, 0, 0};
        integerBytes(value, size, bytes);
        return __TlvTree_AddChild(parent, tag, bytes, size);
    });
}

sTLV_TREE_NODE *TlvTree_AddChildString(sTLV_TREE_NODE *parent, unsigned int tag,
                                       const char *string) {
    return vyn::frame::cBoundary(nullptr, [&]() -> sTLV_TREE_NODE * {
        bool tooLong = false;
        unsigned int length = string != nullptr ? stringLength(string, &tooLong) : 0u;
        // A string too long for the length field is stored like data that could
        // not be allocated: the node is added without data.
        return __TlvTree_AddChild(parent, tag, tooLong ? nullptr : string, length);
    });
}

int TlvTree_Graft(sTLV_TREE_NODE *parent, sTLV_TREE_NODE *child) {
    return vyn::frame::cBoundary(vyn::tlv::kNoMemory,
                                 [&] { return __TlvTree_Graft(parent, child); });
}

void TlvTree_Release(sTLV_TREE_NODE *node) {
    vyn::frame::cBoundary([&] { __TlvTree_Release(node); });
}

sTLV_TREE_NODE *TlvTree_Find(const sTLV_TREE_NODE *node, unsigned int tag, unsigned int index) {
    return vyn::frame::cBoundary(nullptr, [&] { return __TlvTree_Find(node, tag, index); });
}

sTLV_TREE_NODE *TlvTree_Iterate(const sTLV_TREE_NODE *node, const sTLV_TREE_NODE *top) {
    return vyn::frame::cBoundary(nullptr, [&] {
        return __TlvTree_GetNextNode(node, top, nullptr, nullptr, nullptr, nullptr);
    });
}

sTLV_TREE_NODE *TlvTree_GetFirstChild(const sTLV_TREE_NODE *node) {
    return vyn::frame::cBoundary(nullptr, [&] { return __TlvTree_GetFirstChild(node); });
}
sTLV_TREE_NODE *TlvTree_GetParent(const sTLV_TREE_NODE *node) {
    return vyn::frame::cBoundary(nullptr, [&] { return __TlvTree_GetParent(node); });
}
sTLV_TREE_NODE *TlvTree_GetNext(const sTLV_TREE_NODE *node) {
    return vyn::frame::cBoundary(nullptr, [&] { return __TlvTree_GetNext(node); });
}
unsigned int TlvTree_GetTag(const sTLV_TREE_NODE *node) {
    return vyn::frame::cBoundary(0u, [&] { return __TlvTree_GetTag(node); });
}
unsigned int TlvTree_GetLength(const sTLV_TREE_NODE *node) {
    return vyn::frame::cBoundary(0u, [&] { return __TlvTree_GetLength(node); });
}
void *TlvTree_GetData(const sTLV_TREE_NODE *node) {
    return vyn::frame::cBoundary(nullptr, [&] { return __TlvTree_GetData(node); });
}

int TlvTree_SetData(sTLV_TREE_NODE *node, const void *data, unsigned int length) {
    return vyn::frame::cBoundary(vyn::tlv::kNoMemory,
                                 [&] { return __TlvTree_SetData(node, data, length); });
}

int TlvTree_SetDataString(sTLV_TREE_NODE *node, const char *string) {
    return vyn::frame::cBoundary(vyn::tlv::kNoMemory, [&]() -> int {
        bool tooLong = false;
        unsigned int length = string != nullptr ? stringLength(string, &tooLong) : 0u;
        if (tooLong) {
            return vyn::tlv::kNoMemory;
        }
        return __TlvTree_SetData(node, string, length);
    });
}

int TlvTree_SetDataInteger(sTLV_TREE_NODE *node, unsigned int value, unsigned int size) {
    return vyn::frame::cBoundary(vyn::tlv::kNoMemory, [&]() -> int {
        if (size > 4) {
            return vyn::tlv::kBadSize;
        }
        unsigned char bytes[4] = {0, 0, 0, 0};
        integerBytes(value, size, bytes);
        return __TlvTree_SetData(node, bytes, size);
    });
}

void TlvTree_SetTag(sTLV_TREE_NODE *node, unsigned int tag) {
    vyn::frame::cBoundary([&] { __TlvTree_SetTag(node, tag); });
}

sTLV_TREE_NODE *TlvTree_Copy(const sTLV_TREE_NODE *node) {
    return vyn::frame::cBoundary(nullptr, [&] { return __TlvTree_Copy(node); });
}

}  // extern "C"
