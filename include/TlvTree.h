/*
 * TLV trees: ordered trees of tag-length-value nodes, and their byte stream.
 *
 * Every node is one malloc block; its data, when it has any, is another. The
 * caller owns every root a function hands out and frees it with
 * TlvTree_Release. A tree may be used by one thread at a time. No function
 * logs, throws or recurses: trees of any depth are safe on a small stack.
 *
 * Results: 0 on success or a negative code:
 *   -1     RemoveChild: null parent, or not one of its children
 *   -1000  a mode other than 0; Unserialize: a header not 00 01 00
 *   -1001  Serialize: buffer below 4 bytes or too small for the stream
 *   -1002  Unserialize: null output pointer
 *   -1003  Unserialize: null input, input below 4 bytes, truncated or
 *          malformed stream
 *   -1004  a data block (Unserialize: a node) could not be allocated
 *   -1005  SetDataInteger: size above 4; Unserialize: input size 0
 *   -1006  Graft: null pointer, child already has a parent, or graft into itself
 */
#ifndef VYN_TLV_TREE_H
#define VYN_TLV_TREE_H

#if defined(__GNUC__)
#define VYN_TLV_API __attribute__((visibility("default")))
#else
#define VYN_TLV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sTLV_TREE_NODE {
    struct sTLV_TREE_NODE *parent;     /* null for a root */
    unsigned int tag;
    unsigned int length;               /* 0 when data is null */
    unsigned char *data;               /* owned; never a block of zero bytes */
    struct sTLV_TREE_NODE *previous;   /* previous sibling */
    struct sTLV_TREE_NODE *next;       /* next sibling */
    struct sTLV_TREE_NODE *firstChild;
    struct sTLV_TREE_NODE *lastChild;
} sTLV_TREE_NODE;

#define TLV_TREE_MODE_DEFAULT 0u

VYN_TLV_API sTLV_TREE_NODE *TlvTree_New(unsigned int tag);
/* parent may be null (the result is then a new root holding the data). */
VYN_TLV_API sTLV_TREE_NODE *TlvTree_AddChild(sTLV_TREE_NODE *parent, unsigned int tag,
                                             const void *data, unsigned int length);
/* Stores the size (0..4) low-order bytes of value, least significant first. */
VYN_TLV_API sTLV_TREE_NODE *TlvTree_AddChildInteger(sTLV_TREE_NODE *parent, unsigned int tag,
                                                    unsigned int value, unsigned int size);
/* Stores the characters and the terminating NUL. */
VYN_TLV_API sTLV_TREE_NODE *TlvTree_AddChildString(sTLV_TREE_NODE *parent, unsigned int tag,
                                                   const char *string);
VYN_TLV_API int TlvTree_Graft(sTLV_TREE_NODE *parent, sTLV_TREE_NODE *child);
VYN_TLV_API void TlvTree_Release(sTLV_TREE_NODE *node);

VYN_TLV_API int TlvTree_Serialize(sTLV_TREE_NODE *tree, unsigned int mode, unsigned char *buffer,
                                  unsigned int size);
VYN_TLV_API int TlvTree_GetSerializationSize(const sTLV_TREE_NODE *tree, unsigned int mode);
VYN_TLV_API int TlvTree_Unserialize(sTLV_TREE_NODE **tree, unsigned int mode,
                                    const unsigned char *buffer, unsigned int size);

VYN_TLV_API sTLV_TREE_NODE *TlvTree_Find(const sTLV_TREE_NODE *node, unsigned int tag,
                                         unsigned int index);
VYN_TLV_API sTLV_TREE_NODE *TlvTree_Iterate(const sTLV_TREE_NODE *node,
                                            const sTLV_TREE_NODE *top);
VYN_TLV_API sTLV_TREE_NODE *TlvTree_GetFirstChild(const sTLV_TREE_NODE *node);
VYN_TLV_API sTLV_TREE_NODE *TlvTree_GetParent(const sTLV_TREE_NODE *node);
VYN_TLV_API sTLV_TREE_NODE *TlvTree_GetNext(const sTLV_TREE_NODE *node);
VYN_TLV_API unsigned int TlvTree_GetTag(const sTLV_TREE_NODE *node);
VYN_TLV_API unsigned int TlvTree_GetLength(const sTLV_TREE_NODE *node);
VYN_TLV_API void *TlvTree_GetData(const sTLV_TREE_NODE *node);
VYN_TLV_API int TlvTree_SetData(sTLV_TREE_NODE *node, const void *data, unsigned int length);
VYN_TLV_API int TlvTree_SetDataString(sTLV_TREE_NODE *node, const char *string);
VYN_TLV_API int TlvTree_SetDataInteger(sTLV_TREE_NODE *node, unsigned int value,
                                       unsigned int size);
VYN_TLV_API void TlvTree_SetTag(sTLV_TREE_NODE *node, unsigned int tag);
VYN_TLV_API sTLV_TREE_NODE *TlvTree_Copy(const sTLV_TREE_NODE *node);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VYN_TLV_TREE_H */
