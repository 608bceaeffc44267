// The TLV stream reader on arbitrary bytes (a discovery reply's payload comes
// straight from the network). Besides memory safety:
//  - the result is one of the reader's codes, and the output is left as the
//    contract says (untouched for the early refusals, null or untouched after
//    a failure, the tree on success);
//  - a tree that was read is well linked, copies to an equal tree, and
//    round-trips: the writer fills exactly GetSerializationSize bytes (one
//    byte less is refused), that stream reads back to the same tree and
//    writes again to the same bytes.
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "tlv/tlv_internal.h"

namespace {

sTLV_TREE_NODE *const kUntouched = reinterpret_cast<sTLV_TREE_NODE *>(uintptr_t{0x5a5a5a50});

void roundTrip(sTLV_TREE_NODE *tree) {
    using vyn::test::checkTree;
    using vyn::test::sameTree;
    checkTree(tree);
    FUZZ_CHECK(tree->parent == nullptr);

    const int size = TlvTree_GetSerializationSize(tree, 0);
    FUZZ_CHECK(size >= 5 + 9);
    std::vector<unsigned char> stream(static_cast<std::size_t>(size));
    FUZZ_CHECK(TlvTree_Serialize(tree, 0, stream.data(), static_cast<unsigned>(size)) == size);
    FUZZ_CHECK(stream[0] == 0x00 && stream[1] == 0x01 && stream[2] == 0x00 && stream[3] == 0x00);
    FUZZ_CHECK(stream.back() == 0xFF);
    std::vector<unsigned char> shorter(static_cast<std::size_t>(size - 1));
    FUZZ_CHECK(TlvTree_Serialize(tree, 0, shorter.data(), static_cast<unsigned>(size - 1)) ==
               -1001);

    sTLV_TREE_NODE *again = nullptr;
    FUZZ_CHECK(TlvTree_Unserialize(&again, 0, stream.data(), static_cast<unsigned>(size)) == 0);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(sameTree(tree, again));
    std::vector<unsigned char> second(static_cast<std::size_t>(size));
    FUZZ_CHECK(TlvTree_Serialize(again, 0, second.data(), static_cast<unsigned>(size)) == size);
    FUZZ_CHECK(second == stream);
    TlvTree_Release(again);

    sTLV_TREE_NODE *copy = TlvTree_Copy(tree);
    FUZZ_CHECK(copy != nullptr);
    FUZZ_CHECK(copy->parent == nullptr);
    FUZZ_CHECK(checkTree(copy) == checkTree(tree));
    FUZZ_CHECK(sameTree(tree, copy));
    TlvTree_Release(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX) return 0;
    const auto n = static_cast<unsigned>(size);

    sTLV_TREE_NODE *tree = kUntouched;
    const int result = TlvTree_Unserialize(&tree, 0, data, n);
    switch (result) {
        case 0:
            FUZZ_CHECK(tree != kUntouched);
            if (tree != nullptr) {
                roundTrip(tree);
                TlvTree_Release(tree);
            }
            break;
        case -1005:  // size 0
            FUZZ_CHECK(n == 0 && tree == kUntouched);
            break;
        case -1000:  // header refused before anything was built
            FUZZ_CHECK(n >= 4 && tree == kUntouched);
            break;
        case -1003:
            FUZZ_CHECK(n < 4 ? tree == kUntouched : (tree == nullptr || tree == kUntouched));
            break;
        default:
            // -1004 needs an allocation failure, which a fuzz run does not inject.
            FUZZ_CHECK(!"unexpected result of TlvTree_Unserialize");
    }

    // The other modes are refused without reading anything.
    tree = kUntouched;
    if (n != 0) FUZZ_CHECK(TlvTree_Unserialize(&tree, 1, data, n) == -1000 && tree == kUntouched);
    return 0;
}
