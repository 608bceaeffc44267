// A chain of a million nested nodes goes through every operation on a thread
// with a 64 KiB stack: any recursion would overflow it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "TlvTree.h"

namespace {

constexpr unsigned int kDepth = 1000000;

// Small enough that any recursion over the depth would overflow it; the
// same size holds under AddressSanitizer.
constexpr size_t kStack = 64 * 1024;

// Filled by the worker thread and read only after the join. The defaults describe failure, so a
// run that stops early cannot pass.
struct Outcome {
    int size = 0;
    int written = 0;
    int readResult = -1;
    bool sameStream = false;
    unsigned int iterated = 0;
    unsigned int copyIterated = 0;
    bool deepestFound = false;
    bool built = false;
};

void *run(void *arg) {
    auto *o = static_cast<Outcome *>(arg);
    sTLV_TREE_NODE *root = TlvTree_New(0);
    if (root == nullptr) return nullptr;
    sTLV_TREE_NODE *n = root;
    // Each new node becomes the parent of the next. The root is number 0, so starting at 1 gives
    // kDepth nodes, numbered 0 to 999999.
    for (unsigned int i = 1; i < kDepth && n != nullptr; ++i)
        n = TlvTree_AddChildInteger(n, i, i, 1);
    o->built = n != nullptr;

    o->size = TlvTree_GetSerializationSize(root, 0);
    // Twice the size: the first half takes the stream, the second half the one written again from
    // the tree read back.
    auto *stream = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(o->size) * 2));
    if (stream != nullptr) {
        o->written = TlvTree_Serialize(root, 0, stream, static_cast<unsigned int>(o->size));
        sTLV_TREE_NODE *back = nullptr;
        o->readResult = TlvTree_Unserialize(&back, 0, stream, static_cast<unsigned int>(o->size));
        if (o->readResult == 0) {
            unsigned char *again = stream + o->size;
            // The length is compared first, so memcmp runs only over bytes that the second write
            // has filled.
            o->sameStream =
                TlvTree_Serialize(back, 0, again, static_cast<unsigned int>(o->size)) == o->size &&
                std::memcmp(stream, again, static_cast<size_t>(o->size)) == 0;
            TlvTree_Release(back);
        }
        std::free(stream);
    }

    for (const sTLV_TREE_NODE *it = root; it != nullptr; it = TlvTree_Iterate(it, root))
        ++o->iterated;
    sTLV_TREE_NODE *copy = TlvTree_Copy(root);
    for (const sTLV_TREE_NODE *it = copy; it != nullptr; it = TlvTree_Iterate(it, copy))
        ++o->copyIterated;
    // The deepest node is kDepth - 1 because the root is 0; kDepth itself must not be found.
    o->deepestFound =
        TlvTree_Find(copy, kDepth - 1, 0) != nullptr && TlvTree_Find(copy, kDepth, 0) == nullptr;
    TlvTree_Release(copy);
    // Releasing an inner branch first, then the rest.
    TlvTree_Release(TlvTree_Find(root, kDepth / 2, 0));
    // This relies on the release above having unhooked its branch; otherwise nodes 500000 and
    // deeper would be released twice.
    TlvTree_Release(root);
    return nullptr;
}

TEST(TlvDepth, MillionDeepChainOnASmallStack) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
    Outcome o;
    pthread_t thread;
    // The thread writes into a local of this function, so the join must come before o is read or
    // goes out of scope.
    ASSERT_EQ(pthread_create(&thread, &attr, run, &o), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);

    ASSERT_TRUE(o.built);
    // 4 + (kDepth - 1) * (9 + 1) + 9 + 2 * (kDepth - 1) + 1
    EXPECT_EQ(o.size, static_cast<int>(4 + 9 + (kDepth - 1) * 10u + 2 * (kDepth - 1) + 1));
    // With kDepth at 1000000 the size is 14 + 12 * 999999 = 12000002 bytes.
    EXPECT_EQ(o.written, o.size);
    EXPECT_EQ(o.readResult, 0);
    EXPECT_TRUE(o.sameStream);
    EXPECT_EQ(o.iterated, kDepth);
    EXPECT_EQ(o.copyIterated, kDepth);
    EXPECT_TRUE(o.deepestFound);
}

}  // namespace
