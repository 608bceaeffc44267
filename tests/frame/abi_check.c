/* The public headers are plain C: this unit includes them and repeats the
   layout checks from a C compiler. */
#include <stddef.h>

#include "TlvTree.h"
#include "VynUtilities.h"

_Static_assert(sizeof(IPDevice_t) == 296, "IPDevice_t size from C");
/* Together with the size of 296 this leaves 4 bytes from UseSsl to the end, padding included. */
_Static_assert(offsetof(IPDevice_t, UseSsl) == 292, "IPDevice_t.UseSsl from C");
_Static_assert(sizeof(SerialDevice_t) == 284, "SerialDevice_t size from C");
/* Leaves 284 - 268 = 16 bytes from Alias to the end of the structure. */
_Static_assert(offsetof(SerialDevice_t, Alias) == 268, "SerialDevice_t.Alias from C");
/* Compares only the order of the fields, not their offsets, so it holds for any pointer width. */
_Static_assert(offsetof(sTLV_TREE_NODE, parent) < offsetof(sTLV_TREE_NODE, tag) &&
                   offsetof(sTLV_TREE_NODE, tag) < offsetof(sTLV_TREE_NODE, length) &&
                   offsetof(sTLV_TREE_NODE, length) < offsetof(sTLV_TREE_NODE, data) &&
                   offsetof(sTLV_TREE_NODE, data) < offsetof(sTLV_TREE_NODE, previous) &&
                   offsetof(sTLV_TREE_NODE, previous) < offsetof(sTLV_TREE_NODE, next) &&
                   offsetof(sTLV_TREE_NODE, next) < offsetof(sTLV_TREE_NODE, firstChild) &&
                   offsetof(sTLV_TREE_NODE, firstChild) < offsetof(sTLV_TREE_NODE, lastChild),
               "sTLV_TREE_NODE keeps its field order");

/* Returns 296 + 284 = 580. A caller links only if this unit was compiled, and so only if the
   checks above held. */
int vyn_abi_check_from_c(void) { return (int)sizeof(IPDevice_t) + (int)sizeof(SerialDevice_t); }
