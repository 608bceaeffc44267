// Internal layer of the TLV tree facility. Every public TlvTree_* function
// forwards to one of these; they are exported too, with C++ linkage, so their
// parameter types are part of the ABI (they fix the mangled names) and must
// not change.
#ifndef VYN_TLV_INTERNAL_H
#define VYN_TLV_INTERNAL_H

#include "TlvTree.h"

#define VYN_TLV_INTERNAL_API __attribute__((visibility("default")))

// The TLV functions' result codes by name; the numbers are the contract's
// (TlvTree.h lists what each one means for each function).
namespace vyn::tlv {
inline constexpr int kOk = 0;
inline constexpr int kNotAChild = -1;          // RemoveChild: child is not parent's child
inline constexpr int kBadMode = -1000;         // mode other than 0, or a bad stream header
inline constexpr int kBufferTooSmall = -1001;  // Serialize's buffer, or a tree too big
inline constexpr int kNullOutput = -1002;      // Unserialize: null output pointer
inline constexpr int kBadInput = -1003;        // Unserialize: null, short or bad input
inline constexpr int kNoMemory = -1004;        // a block could not be allocated
inline constexpr int kBadSize = -1005;         // SetDataInteger above 4; input size 0
inline constexpr int kBadGraft = -1006;        // Graft: null, has a parent, or into itself

// Links child in as parent's last child, in constant time through lastChild;
// child's own children stay as they are. The node functions and the stream
// reader both append through this one step.
inline void appendChild(sTLV_TREE_NODE *parent, sTLV_TREE_NODE *child) {
    child->parent = parent;
    child->next = nullptr;
    child->previous = parent->lastChild;
    if (parent->lastChild != nullptr) {
        parent->lastChild->next = child;
    } else {
        parent->firstChild = child;
    }
    parent->lastChild = child;
}
}  // namespace vyn::tlv

// Walker callback: the node the walk leaves, the node it goes to, the context.
// The result is not looked at by the walker.
typedef int (*TlvTreeWalkCallback)(const sTLV_TREE_NODE *, const sTLV_TREE_NODE *, void *);

// Nodes and links.
VYN_TLV_INTERNAL_API sTLV_TREE_NODE *__TlvTree_NewNode(sTLV_TREE_NODE *parent, unsigned int tag);
VYN_TLV_INTERNAL_API sTLV_TREE_NODE *__TlvTree_New(unsigned int tag);
VYN_TLV_INTERNAL_API sTLV_TREE_NODE *__TlvTree_AddChild(sTLV_TREE_NODE *parent, unsigned int tag,
                                                        const void *data, unsigned int length);
VYN_TLV_INTERNAL_API int __TlvTree_Graft(sTLV_TREE_NODE *parent, sTLV_TREE_NODE *child);
VYN_TLV_INTERNAL_API int __TlvTree_RemoveChild(sTLV_TREE_NODE *parent, sTLV_TREE_NODE *child);
VYN_TLV_INTERNAL_API void __TlvTree_DeleteNode(sTLV_TREE_NODE *node, int unlink);
VYN_TLV_INTERNAL_API void __TlvTree_Release(sTLV_TREE_NODE *node);
VYN_TLV_INTERNAL_API sTLV_TREE_NODE *__TlvTree_Copy(const sTLV_TREE_NODE *node);

// Walking and searching.
VYN_TLV_INTERNAL_API sTLV_TREE_NODE *__TlvTree_GetNextNode(const sTLV_TREE_NODE *node,
                                                           const sTLV_TREE_NODE *top,
                                                           TlvTreeWalkCallback down,
                                                           TlvTreeWalkCallback up,
                                                           TlvTreeWalkCallback next, void *context);
VYN_TLV_INTERNAL_API sTLV_TREE_NODE *__TlvTree_Find(const sTLV_TREE_NODE *node, unsigned int tag,
                                                    unsigned int index);

// Fields.
VYN_TLV_INTERNAL_API sTLV_TREE_NODE *__TlvTree_GetFirstChild(const sTLV_TREE_NODE *node);
VYN_TLV_INTERNAL_API sTLV_TREE_NODE *__TlvTree_GetParent(const sTLV_TREE_NODE *node);
VYN_TLV_INTERNAL_API sTLV_TREE_NODE *__TlvTree_GetNext(const sTLV_TREE_NODE *node);
VYN_TLV_INTERNAL_API unsigned int __TlvTree_GetTag(const sTLV_TREE_NODE *node);
VYN_TLV_INTERNAL_API unsigned int __TlvTree_GetLength(const sTLV_TREE_NODE *node);
VYN_TLV_INTERNAL_API void *__TlvTree_GetData(const sTLV_TREE_NODE *node);
VYN_TLV_INTERNAL_API int __TlvTree_SetData(sTLV_TREE_NODE *node, const void *data,
                                           unsigned int length);
VYN_TLV_INTERNAL_API void __TlvTree_SetTag(sTLV_TREE_NODE *node, unsigned int tag);

// Byte stream.
VYN_TLV_INTERNAL_API int __TlvTree_Serialize(sTLV_TREE_NODE *tree, unsigned int mode,
                                             unsigned char *buffer, unsigned int size);
VYN_TLV_INTERNAL_API int __TlvTree_Serialize_Default(sTLV_TREE_NODE *tree, unsigned char *buffer,
                                                     unsigned int size);
VYN_TLV_INTERNAL_API int __TlvTree_GetSerializationSize(const sTLV_TREE_NODE *tree,
                                                        unsigned int mode);
VYN_TLV_INTERNAL_API int __TlvTree_GetSerializationSize_Default(const sTLV_TREE_NODE *tree);
VYN_TLV_INTERNAL_API int __TlvTree_Unserialize(sTLV_TREE_NODE **tree, unsigned int mode,
                                               const unsigned char *buffer, unsigned int size);
VYN_TLV_INTERNAL_API int __TlvTree_Unserialize_Default(sTLV_TREE_NODE **tree,
                                                       const unsigned char *buffer,
                                                       unsigned int size);

#endif  // VYN_TLV_INTERNAL_H
