// Allocation failure at every allocation of the TLV operations: each gives its
// documented result, keeps the trees well linked and leaves no block behind.
// The loops fail allocation 0, 1, 2... of one operation until the operation
// runs through without reaching the armed one.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "TlvTree.h"
#include "fault.h"

namespace {

using vyn::test::Armed;
using vyn::test::Call;
using vyn::test::liveBlocks;

// Bounds the fault loops. An operation that kept reaching the armed allocation would leave its
// loop at this count with completed still false, so the closing EXPECT_TRUE reports it instead of
// the test running forever.
constexpr long kEnough = 10000;  // no operation below makes this many allocations

// Links of a whole tree; returns its node count.
std::size_t wellLinked(const sTLV_TREE_NODE *top) {
    // Walks the tree in pre-order and checks the child list of each node it meets. Mismatches are
    // EXPECTs, so the walk goes on and the count is still returned for callers that compare it.
    std::size_t count = 0;
    for (const sTLV_TREE_NODE *n = top; n; n = TlvTree_Iterate(n, top)) {
        ++count;
        // Data and length go together: a node whose block was refused must also say length 0, or a
        // reader would follow a null pointer.
        EXPECT_EQ(n->data == nullptr, n->length == 0);
        // Starts at null because the first child must have no previous sibling. After the loop it
        // holds the last child seen, or null for a childless node, which is what lastChild must
        // equal.
        const sTLV_TREE_NODE *previous = nullptr;
        for (const sTLV_TREE_NODE *c = n->firstChild; c; c = c->next) {
            EXPECT_EQ(c->parent, n);
            EXPECT_EQ(c->previous, previous);
            previous = c;
        }
        EXPECT_EQ(n->lastChild, previous);
    }
    return count;
}

// R(A("alpha")(A1(int), A2("")), B(bytes)(B1)), seven nodes, five data blocks.
sTLV_TREE_NODE *sampleTree() {
    sTLV_TREE_NODE *r = TlvTree_New(1);
    sTLV_TREE_NODE *a = TlvTree_AddChildString(r, 0x11, "alpha");
    // 258 is 0x0102, so the two stored bytes differ and a copy that swapped them would not compare
    // equal.
    TlvTree_AddChildInteger(a, 0x12, 258, 2);
    TlvTree_AddChildString(a, 0x13, "");
    const unsigned char bytes[] = {1, 2, 3, 4, 5, 6};
    // This node has both data and children, so copying, writing and reading must each deal with
    // the two together. The caller releases the whole tree through the root.
    sTLV_TREE_NODE *b = TlvTree_AddChild(r, 0x20, bytes, sizeof bytes);
    TlvTree_AddChild(b, 0x21, nullptr, 0);
    TlvTree_AddChild(b, 0x22, nullptr, 0);
    return r;
}

std::vector<unsigned char> streamOf(sTLV_TREE_NODE *tree) {
    // The size is asked for first and the buffer made exactly that long, so the writer must fit it
    // and report the same count. A negative size would turn into a huge one here and make the
    // vector throw.
    std::vector<unsigned char> out(static_cast<std::size_t>(TlvTree_GetSerializationSize(tree, 0)));
    EXPECT_EQ(TlvTree_Serialize(tree, 0, out.data(), static_cast<unsigned>(out.size())),
              static_cast<int>(out.size()));
    return out;
}

TEST(TlvAllocationFailure, NewAndAddChildGiveNullOrANodeWithoutData) {
    const std::size_t before = liveBlocks();
    {
        Armed fail(Call::Malloc, 0);
        EXPECT_EQ(TlvTree_New(5), nullptr);
    }
    sTLV_TREE_NODE *root = TlvTree_New(5);
    ASSERT_NE(root, nullptr);
    {
        Armed fail(Call::Malloc, 0);  // the node itself
        EXPECT_EQ(TlvTree_AddChildString(root, 6, "text"), nullptr);
        // The refused node must not have been linked into its parent.
        EXPECT_EQ(root->firstChild, nullptr);
    }
    {
        Armed fail(Call::Malloc, 1);  // its data block: still added, without data
        sTLV_TREE_NODE *child = TlvTree_AddChildString(root, 6, "text");
        ASSERT_NE(child, nullptr);
        // The returned pointer is not null, so it alone does not tell the caller that the data is
        // missing; the length does.
        EXPECT_EQ(TlvTree_GetLength(child), 0u);
        EXPECT_EQ(TlvTree_GetData(child), nullptr);
        EXPECT_EQ(root->lastChild, child);
    }
    {
        Armed fail(Call::Malloc, 1);  // a new root with data, data refused
        // A null parent makes the node a tree of its own, so it is released separately from root.
        sTLV_TREE_NODE *other = TlvTree_AddChildInteger(nullptr, 7, 9, 4);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(TlvTree_GetLength(other), 0u);
        TlvTree_Release(other);
    }
    wellLinked(root);
    TlvTree_Release(root);
    EXPECT_EQ(liveBlocks(), before);
}

TEST(TlvAllocationFailure, SetDataGives1004AndLeavesTheNodeWithoutData) {
    const std::size_t before = liveBlocks();
    sTLV_TREE_NODE *n = TlvTree_AddChildString(nullptr, 1, "old");
    ASSERT_NE(n, nullptr);
    struct Case {
        const char *what;
        int (*set)(sTLV_TREE_NODE *);
    } cases[] = {
        {"SetData", [](sTLV_TREE_NODE *m) { return TlvTree_SetData(m, "longer bytes", 12); }},
        {"SetDataString",
         [](sTLV_TREE_NODE *m) { return TlvTree_SetDataString(m, "another one"); }},
        {"SetDataInteger", [](sTLV_TREE_NODE *m) { return TlvTree_SetDataInteger(m, 77, 3); }},
    };
    for (const Case &c : cases) {
        // Each case leaves the node empty, so the old value is put back first. With its terminator
        // it takes 4 bytes, while the cases ask for 12, 12 and 3: the length changes each time,
        // which forces the allocation that is to fail.
        ASSERT_EQ(TlvTree_SetDataString(n, "old"), 0);
        {
            Armed fail(Call::Malloc, 0);
            EXPECT_EQ(c.set(n), -1004) << c.what;
        }
        EXPECT_EQ(TlvTree_GetLength(n), 0u) << c.what;
        EXPECT_EQ(TlvTree_GetData(n), nullptr) << c.what;
    }
    // Same length: the block is overwritten in place, nothing to allocate.
    ASSERT_EQ(TlvTree_SetDataString(n, "old"), 0);
    {
        Armed fail(Call::Malloc, 0);
        EXPECT_EQ(TlvTree_SetDataString(n, "new"), 0);
        EXPECT_FALSE(vyn::test::fired(Call::Malloc));
    }
    EXPECT_STREQ(static_cast<const char *>(TlvTree_GetData(n)), "new");
    TlvTree_Release(n);
    EXPECT_EQ(liveBlocks(), before);
}

TEST(TlvAllocationFailure, SetDataFromItsOwnBlockGives1004WithoutData) {
    const std::size_t before = liveBlocks();
    sTLV_TREE_NODE *n = TlvTree_AddChildString(nullptr, 1, "prefix:value");
    ASSERT_NE(n, nullptr);
    {
        Armed fail(Call::Malloc, 0);
        // The source pointer lies inside the node's own block (offset 3, length 5: "fix:v"). The
        // old data is given up even though the new block was refused.
        EXPECT_EQ(TlvTree_SetData(n, static_cast<const char *>(TlvTree_GetData(n)) + 3, 5), -1004);
    }
    EXPECT_EQ(TlvTree_GetLength(n), 0u);
    EXPECT_EQ(TlvTree_GetData(n), nullptr);
    TlvTree_Release(n);
    EXPECT_EQ(liveBlocks(), before);
}

TEST(TlvAllocationFailure, CopyReturnsThePartBuiltSoFar) {
    sTLV_TREE_NODE *source = sampleTree();
    const std::size_t sourceNodes = wellLinked(source);
    // Counted with the source alive, so each round must come back to this number once its copy is
    // released.
    const std::size_t before = liveBlocks();
    bool completed = false;
    for (long k = 0; k < kEnough && !completed; ++k) {
        sTLV_TREE_NODE *copy;
        {
            Armed fail(Call::Malloc, k);
            copy = TlvTree_Copy(source);
            // True once the operation finished without reaching allocation k, which makes this the
            // undisturbed run and the last round.
            completed = !vyn::test::fired(Call::Malloc);
        }
        SCOPED_TRACE("allocation " + std::to_string(k) + " failed");
        if (k == 0) {
            EXPECT_EQ(copy, nullptr);  // not even the root
            continue;
        }
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->parent, nullptr);
        const std::size_t copied = wellLinked(copy);
        EXPECT_LE(copied, sourceNodes);
        // The copy is a pre-order prefix of the source: same tags in the same order.
        const sTLV_TREE_NODE *s = source;
        // Steps both trees in lockstep. The source may have nodes left when the copy ends, but
        // never the other way round, hence the null check on s before it is read.
        for (const sTLV_TREE_NODE *c = copy; c;
             c = TlvTree_Iterate(c, copy), s = TlvTree_Iterate(s, source)) {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(c->tag, s->tag);
            // A copied node may lack the data its source has, because that block was the refused
            // one, so only data that is present is compared.
            if (c->length != 0) {
                ASSERT_EQ(c->length, s->length);
                EXPECT_EQ(std::memcmp(c->data, s->data, c->length), 0);
            }
        }
        if (completed) {
            EXPECT_EQ(copied, sourceNodes);
        }
        TlvTree_Release(copy);
        EXPECT_EQ(liveBlocks(), before);
    }
    EXPECT_TRUE(completed);
    TlvTree_Release(source);
}

TEST(TlvAllocationFailure, ReaderGives1004AndReleasesWhatItBuilt) {
    sTLV_TREE_NODE *source = sampleTree();
    const std::vector<unsigned char> stream = streamOf(source);
    TlvTree_Release(source);
    const std::size_t before = liveBlocks();
    // A made-up address that is only compared, never followed. It tells an output left alone from
    // one set to null.
    sTLV_TREE_NODE *const untouched = reinterpret_cast<sTLV_TREE_NODE *>(std::uintptr_t{0x40});
    bool completed = false;
    for (long k = 0; k < kEnough && !completed; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " failed");
        sTLV_TREE_NODE *tree = untouched;
        int result;
        {
            Armed fail(Call::Malloc, k);
            result =
                TlvTree_Unserialize(&tree, 0, stream.data(), static_cast<unsigned>(stream.size()));
            completed = !vyn::test::fired(Call::Malloc);
        }
        if (completed) {
            ASSERT_EQ(result, 0);
            ASSERT_NE(tree, nullptr);
            // Writing the tree out again must give the same bytes it was read from.
            EXPECT_EQ(streamOf(tree), stream);
            TlvTree_Release(tree);
        } else {
            EXPECT_EQ(result, -1004);
            // Failing on the root's own node: nothing was built, null stored;
            // later: the partial tree was released, the output left alone.
            EXPECT_TRUE(tree == nullptr || tree == untouched);
            if (k == 0) {
                EXPECT_EQ(tree, nullptr);
            }
        }
        // After a failure the test holds no pointer to a partial tree, so the block count is what
        // shows that the reader released it.
        EXPECT_EQ(liveBlocks(), before);
    }
    EXPECT_TRUE(completed);
}

// Releasing any node of a tree whose inner nodes' last children have
// children of their own (the release splices through those links) frees
// exactly that branch's blocks and leaves the rest of the tree, in order.
TEST(TlvRelease, FreesEveryBlockOfTheBranchAndNothingElse) {
    // R(A(A1(A11, A12("x")(A121)), A2(A21("y"))), B("z")(B1(B11)), C)
    sTLV_TREE_NODE *plan = TlvTree_New('R');
    sTLV_TREE_NODE *a = TlvTree_AddChild(plan, 'A', nullptr, 0);
    sTLV_TREE_NODE *a1 = TlvTree_AddChildInteger(a, 'a', 1, 1);
    TlvTree_AddChild(a1, 0xA11, nullptr, 0);
    // AddChild returns the new node, so nested calls build downwards: 0xA121 ends up below 0xA12.
    TlvTree_AddChild(TlvTree_AddChildString(a1, 0xA12, "x"), 0xA121, nullptr, 0);
    TlvTree_AddChildString(TlvTree_AddChild(a, 'b', nullptr, 0), 0xA21, "y");
    TlvTree_AddChild(TlvTree_AddChildString(TlvTree_AddChildString(plan, 'B', "z"), 0xB1, "w"),
                     0xB11, nullptr, 0);
    TlvTree_AddChild(plan, 'C', nullptr, 0);
    std::vector<unsigned int> order;  // tags in pre-order
    for (const sTLV_TREE_NODE *n = plan; n; n = TlvTree_Iterate(n, plan)) order.push_back(n->tag);

    for (std::size_t victim = 0; victim < order.size(); ++victim) {
        SCOPED_TRACE(victim);
        sTLV_TREE_NODE *tree = TlvTree_Copy(plan);
        ASSERT_NE(tree, nullptr);
        sTLV_TREE_NODE *branch = tree;
        // The copy keeps the pre-order of the plan, so this many steps reach the node whose tag is
        // order[victim].
        for (std::size_t i = 0; i < victim; ++i) branch = TlvTree_Iterate(branch, tree);
        std::size_t blocks = 0, nodes = 0;  // a branch is a run of the pre-order
        for (const sTLV_TREE_NODE *n = branch; n; n = TlvTree_Iterate(n, branch)) {
            // One block for the node and one more for its data. For victim 4 (0xA12 with "x", then
            // 0xA121) that gives 3 blocks and 2 nodes, so entries 4 and 5 leave the expected order
            // and 10 of 12 remain.
            blocks += n->data != nullptr ? 2 : 1;
            ++nodes;
        }
        std::vector<unsigned int> left = order;
        left.erase(left.begin() + static_cast<std::ptrdiff_t>(victim),
                   left.begin() + static_cast<std::ptrdiff_t>(victim + nodes));
        const std::size_t before = liveBlocks();
        {
            Armed fail(Call::Malloc, 0);
            TlvTree_Release(branch);
            EXPECT_FALSE(vyn::test::fired(Call::Malloc));
        }
        EXPECT_EQ(before - liveBlocks(), blocks);
        // Victim 0 is the root: the whole copy is already freed and must not be touched again.
        if (victim == 0) continue;
        EXPECT_EQ(wellLinked(tree), left.size());
        std::vector<unsigned int> kept;
        for (const sTLV_TREE_NODE *n = tree; n; n = TlvTree_Iterate(n, tree))
            kept.push_back(n->tag);
        EXPECT_EQ(kept, left);
        TlvTree_Release(tree);
    }
    TlvTree_Release(plan);
}

TEST(TlvAllocationFailure, WriterSizeFindWalkAndReleaseAllocateNothing) {
    sTLV_TREE_NODE *tree = sampleTree();
    std::vector<unsigned char> buffer(512);
    // Armed only after the tree and buffer exist, and until the end of the test, so the first
    // allocation by any call below would set it off.
    Armed fail(Call::Malloc, 0);
    EXPECT_GT(TlvTree_GetSerializationSize(tree, 0), 0);
    EXPECT_GT(TlvTree_Serialize(tree, 0, buffer.data(), static_cast<unsigned>(buffer.size())), 0);
    EXPECT_NE(TlvTree_Find(tree, 0x21, 0), nullptr);
    // The empty body is intended: the stepping itself is what must not allocate.
    for (const sTLV_TREE_NODE *n = tree; n; n = TlvTree_Iterate(n, tree)) {
    }
    TlvTree_Release(tree);
    EXPECT_FALSE(vyn::test::fired(Call::Malloc));
}

}  // namespace
