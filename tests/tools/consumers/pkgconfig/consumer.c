/* A C host built with pkg-config against the installed library: TLV trees
 * and the activated-terminal store, both through the public headers only. */
#include <TlvTree.h>
#include <VynUtilities.h>
#include <stdio.h>
#include <string.h>

/* Returns 1 from the function that uses it, so the first failed step ends main with a failing exit
   status. The do/while makes the macro a single statement, also after an if without braces. */
#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "consumer: %s failed (line %d)\n", #cond, __LINE__); \
            return 1;                                                            \
        }                                                                        \
    } while (0)

int main(void) {
    sTLV_TREE_NODE *root = TlvTree_New(0x80);
    CHECK(root != NULL);
    CHECK(TlvTree_AddChildString(root, 0x11, "T1") != NULL);
    int size = TlvTree_GetSerializationSize(root, TLV_TREE_MODE_DEFAULT);
    /* The size must be known to fit before the stack buffer below is written. */
    CHECK(size > 0 && size < 256);
    unsigned char stream[256];
    CHECK(TlvTree_Serialize(root, TLV_TREE_MODE_DEFAULT, stream, (unsigned)size) >= 0);
    /* Receives a second tree, independent of root, so each needs its own release. */
    sTLV_TREE_NODE *back = NULL;
    CHECK(TlvTree_Unserialize(&back, TLV_TREE_MODE_DEFAULT, stream, (unsigned)size) == 0);
    sTLV_TREE_NODE *name = TlvTree_Find(back, 0x11, 0);
    CHECK(name != NULL && strcmp((const char *)TlvTree_GetData(name), "T1") == 0);
    TlvTree_Release(back);
    TlvTree_Release(root);

    IPDevice_t d;
    /* Fields not set below are handed to the library as zero. */
    memset(&d, 0, sizeof d);
    strcpy(d.AddrIP, "198.51.100.10");
    strcpy(d.AddrMAC, "02:00:5e:00:00:0a");
    strcpy(d.Name, "Consumer-T1");
    d.UseSsl = 1;
    /* The CMake consumer runs later and expects this terminal by name, so the record must stay
       stored and both names must change together. */
    CHECK(activateIPDevice(&d) == VYN_OK);
    char stored[248];
    int type = -1;
    CHECK(getActivatedDevice(stored, sizeof stored, &type) == VYN_OK);
    CHECK(strcmp(stored, "Consumer-T1") == 0 && type == VYN_TYPE_IP);
    CHECK(addAuthorizedVidPid(0x04ab, 0x0c1d) == 1);
    printf("pkg-config consumer: ok\n");
    return 0;
}
