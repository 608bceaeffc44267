// A C++ host built with find_package(VynUtilities): both headers from C++,
// the record layouts as the library has them, and a stored terminal read back.
#include <TlvTree.h>
#include <VynUtilities.h>

#include <cstdio>
#include <cstring>
#include <memory>

int main() {
    static_assert(sizeof(IPDevice_t) == 296 && sizeof(SerialDevice_t) == 284, "record layout");
    std::unique_ptr<sTLV_TREE_NODE, void (*)(sTLV_TREE_NODE *)> tree(TlvTree_New(1),
                                                                     TlvTree_Release);
    if (!tree || !TlvTree_AddChildInteger(tree.get(), 0x93, 0x0a0b0c0du, 4)) return 1;
    auto *child = TlvTree_GetFirstChild(tree.get());
    if (!child || TlvTree_GetLength(child) != 4) return 1;

    char name[248];
    int type = -1;
    int rc = getActivatedDevice(name, sizeof name, &type);
    // the pkg-config consumer ran first and stored its terminal
    if (rc != VYN_OK || std::strcmp(name, "Consumer-T1") != 0) {
        std::fprintf(stderr, "consumer: getActivatedDevice gave %d\n", rc);
        return 1;
    }
    std::printf("cmake consumer: ok (%s, type %d)\n", name, type);
    return 0;
}
