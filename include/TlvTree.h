/**
 * @file TlvTree.h
 * @brief TLV trees: ordered trees of tag-length-value nodes, and their byte stream.
 *
 * Every node is one malloc block; its data, when it has any, is another. The
 * caller owns every root a function hands out and frees it with
 * TlvTree_Release. A tree may be used by one thread at a time. No function
 * logs, throws or recurses: trees of any depth are safe on a small stack.
 *
 * Stream (mode 0): 00 01 00 00, then items -- 81 tag(4) length(4) data,
 * 82 (the children of the record before it follow), 83 (end of those
 * children) -- then FF. Tags and lengths least significant byte first.
 *
 * Results: 0 on success or a negative code:
 *   -1     RemoveChild: null parent, or not one of its children
 *   -1000  a mode other than 0; Unserialize: a header not 00 01 00
 *   -1001  Serialize: buffer below 4 bytes or too small for the stream, or a
 *          stream longer than INT_MAX bytes;
 *          GetSerializationSize: the stream would be longer than INT_MAX bytes
 *   -1002  Unserialize: null output pointer
 *   -1003  Unserialize: null input, input below 4 bytes, truncated or
 *          malformed stream
 *   -1004  a data block could not be allocated; Unserialize: a node or a data
 *          block could not be allocated
 *   -1005  SetDataInteger: size above 4; Unserialize: input size 0
 *   -1006  Graft: null pointer, child already has a parent, or graft into itself
 *
 * Choices of this implementation:
 *   - Unserialize of a stream with several top-level records returns the tree
 *     of the last one; each earlier top-level tree is released when the next
 *     top-level record is read, so nothing leaks.
 *   - Unserialize that cannot allocate a node or a data block returns -1004:
 *     if a root had been built, the whole tree built so far is released and
 *     *tree keeps what the caller had stored there; otherwise *tree is set to
 *     null (the same rule as for a malformed stream).
 *   - Sizes are summed in 64 bits. A tree whose stream would pass INT_MAX
 *     bytes makes GetSerializationSize return -1001 (a negative result is
 *     never a size); Serialize uses at most INT_MAX bytes of any buffer and
 *     returns -1001 for such a tree. Nothing wraps.
 *   - A node whose data pointer is null is written with length 0, whatever
 *     its length field holds (the same rule as TlvTree_GetLength).
 *   - AddChildString and SetDataString with a string too long for a 32-bit
 *     length behave as if the data block could not be allocated (node added
 *     without data; -1004 with the node unchanged).
 *   - Serialize with a null buffer returns -1001 and writes nothing.
 *   - Iterate with a null node returns null.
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

/** One node of a TLV tree; read it through the functions, change it only through them. */
typedef struct sTLV_TREE_NODE {
    struct sTLV_TREE_NODE *parent;     /**< null for a root */
    unsigned int tag;                  /**< any value */
    unsigned int length;               /**< 0 when data is null */
    unsigned char *data;               /**< owned; never a block of zero bytes */
    struct sTLV_TREE_NODE *previous;   /**< previous sibling */
    struct sTLV_TREE_NODE *next;       /**< next sibling */
    struct sTLV_TREE_NODE *firstChild; /**< null for a leaf */
    struct sTLV_TREE_NODE *lastChild;  /**< null for a leaf */
} sTLV_TREE_NODE;

/** The one stream mode (the format above). */
#define TLV_TREE_MODE_DEFAULT 0u

/** A new root without data; null when it cannot be allocated. */
VYN_TLV_API sTLV_TREE_NODE *TlvTree_New(unsigned int tag);
/** Appends a child holding a copy of length bytes of data to parent; null on failure.
 * parent may be null (the result is then a new root holding the data). */
VYN_TLV_API sTLV_TREE_NODE *TlvTree_AddChild(sTLV_TREE_NODE *parent, unsigned int tag,
                                             const void *data, unsigned int length);
/** Appends a child holding an integer: the size (0..4) low-order bytes of value,
 * least significant first. */
VYN_TLV_API sTLV_TREE_NODE *TlvTree_AddChildInteger(sTLV_TREE_NODE *parent, unsigned int tag,
                                                    unsigned int value, unsigned int size);
/** Appends a child holding string: its characters and the terminating NUL. */
VYN_TLV_API sTLV_TREE_NODE *TlvTree_AddChildString(sTLV_TREE_NODE *parent, unsigned int tag,
                                                   const char *string);
/** Moves child, a root, to the end of parent's children: 0, or -1006. */
VYN_TLV_API int TlvTree_Graft(sTLV_TREE_NODE *parent, sTLV_TREE_NODE *child);
/** Unlinks node from its parent and frees it with everything below it; null is ignored. */
VYN_TLV_API void TlvTree_Release(sTLV_TREE_NODE *node);

/** Writes the stream of tree into buffer: its length in bytes, or a negative code. */
VYN_TLV_API int TlvTree_Serialize(sTLV_TREE_NODE *tree, unsigned int mode, unsigned char *buffer,
                                  unsigned int size);
/** The length in bytes of the stream of tree, or a negative code. */
VYN_TLV_API int TlvTree_GetSerializationSize(const sTLV_TREE_NODE *tree, unsigned int mode);
/** Reads a stream into a new tree stored in *tree: 0, or a negative code. */
VYN_TLV_API int TlvTree_Unserialize(sTLV_TREE_NODE **tree, unsigned int mode,
                                    const unsigned char *buffer, unsigned int size);

/** The index-th (from 0) node tagged tag in node and below it, depth first; null when none. */
VYN_TLV_API sTLV_TREE_NODE *TlvTree_Find(const sTLV_TREE_NODE *node, unsigned int tag,
                                         unsigned int index);
/** The node after node in a depth-first walk of the tree under top; null at its end. */
VYN_TLV_API sTLV_TREE_NODE *TlvTree_Iterate(const sTLV_TREE_NODE *node, const sTLV_TREE_NODE *top);
/** The first child of node (not null); null for a leaf. */
VYN_TLV_API sTLV_TREE_NODE *TlvTree_GetFirstChild(const sTLV_TREE_NODE *node);
/** The parent of node (not null); null for a root. */
VYN_TLV_API sTLV_TREE_NODE *TlvTree_GetParent(const sTLV_TREE_NODE *node);
/** The next sibling of node (not null); null for the last one. */
VYN_TLV_API sTLV_TREE_NODE *TlvTree_GetNext(const sTLV_TREE_NODE *node);
/** The tag of node (not null). */
VYN_TLV_API unsigned int TlvTree_GetTag(const sTLV_TREE_NODE *node);
/** The length of the data of node (not null); 0 when it has none. */
VYN_TLV_API unsigned int TlvTree_GetLength(const sTLV_TREE_NODE *node);
/** The data of node (not null), owned by the node; null when it has none. */
VYN_TLV_API void *TlvTree_GetData(const sTLV_TREE_NODE *node);
/** Replaces node's data with a copy of length bytes: 0, or -1004 with node unchanged. */
VYN_TLV_API int TlvTree_SetData(sTLV_TREE_NODE *node, const void *data, unsigned int length);
/** Replaces node's data with string and its terminating NUL: 0, or -1004. */
VYN_TLV_API int TlvTree_SetDataString(sTLV_TREE_NODE *node, const char *string);
/** Replaces node's data with the size (0..4) low-order bytes of value: 0, -1004 or -1005. */
VYN_TLV_API int TlvTree_SetDataInteger(sTLV_TREE_NODE *node, unsigned int value, unsigned int size);
/** Gives node (not null) another tag. */
VYN_TLV_API void TlvTree_SetTag(sTLV_TREE_NODE *node, unsigned int tag);
/** A new root holding a deep copy of node and everything below it; null on failure. */
VYN_TLV_API sTLV_TREE_NODE *TlvTree_Copy(const sTLV_TREE_NODE *node);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VYN_TLV_TREE_H */
