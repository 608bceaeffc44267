/* A C host with TLV functions of its own under the names the library exports
 * (a host that brings its own TLV code, or an older copy of it). They fail on
 * purpose and count their calls: the library's IP search must keep using its
 * own. Runs one IP search and prints what it found; exits 0 when the host's
 * functions were never called and the search found the terminal named argv[1]. */
#include <stdio.h>
#include <string.h>

#include "TlvTree.h"
#include "VynUtilities.h"

static int g_hostCalls;

sTLV_TREE_NODE *TlvTree_New(unsigned int tag) {
    (void)tag;
    ++g_hostCalls;
    return NULL;
}
sTLV_TREE_NODE *TlvTree_AddChildInteger(sTLV_TREE_NODE *parent, unsigned int tag,
                                        unsigned int value, unsigned int size) {
    (void)parent;
    (void)tag;
    (void)value;
    (void)size;
    ++g_hostCalls;
    return NULL;
}
void TlvTree_Release(sTLV_TREE_NODE *node) {
    (void)node;
    ++g_hostCalls;
}
int TlvTree_Serialize(sTLV_TREE_NODE *tree, unsigned int mode, unsigned char *buffer,
                      unsigned int size) {
    (void)tree;
    (void)mode;
    (void)buffer;
    (void)size;
    ++g_hostCalls;
    return -1;
}
int TlvTree_GetSerializationSize(const sTLV_TREE_NODE *tree, unsigned int mode) {
    (void)tree;
    (void)mode;
    ++g_hostCalls;
    return -1;
}
int TlvTree_Unserialize(sTLV_TREE_NODE **tree, unsigned int mode, const unsigned char *buffer,
                        unsigned int size) {
    (void)tree;
    (void)mode;
    (void)buffer;
    (void)size;
    ++g_hostCalls;
    return -1;
}
sTLV_TREE_NODE *TlvTree_GetFirstChild(const sTLV_TREE_NODE *node) {
    (void)node;
    ++g_hostCalls;
    return NULL;
}
sTLV_TREE_NODE *TlvTree_GetNext(const sTLV_TREE_NODE *node) {
    (void)node;
    ++g_hostCalls;
    return NULL;
}
unsigned int TlvTree_GetTag(const sTLV_TREE_NODE *node) {
    (void)node;
    ++g_hostCalls;
    return 0;
}
unsigned int TlvTree_GetLength(const sTLV_TREE_NODE *node) {
    (void)node;
    ++g_hostCalls;
    return 0;
}
void *TlvTree_GetData(const sTLV_TREE_NODE *node) {
    (void)node;
    ++g_hostCalls;
    return NULL;
}

int main(int argc, char **argv) {
    IPDevice_t devices[4];
    unsigned int size = sizeof devices;
    int count = 0;
    int rc;
    if (argc != 2) return 2;
    memset(devices, 0, sizeof devices);
    rc = getIPDevices(devices, &size, &count);
    printf("result=%d count=%d name=%s hostcalls=%d\n", rc, count, count > 0 ? devices[0].Name : "",
           g_hostCalls);
    return rc == 1 && count == 1 && strcmp(devices[0].Name, argv[1]) == 0 && g_hostCalls == 0 ? 0
                                                                                              : 1;
}
