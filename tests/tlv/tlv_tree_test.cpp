// Node operations: data forms, linking, grafting, release, search, walk, copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TlvTree.h"
#include "tlv/tlv_internal.h"
#include "tlv_test_util.h"

using vyn::test::Bytes;
using vyn::test::dataOf;
using vyn::test::Tree;

namespace {

// Both integer tests store 258, which is 0x0102, so the low byte 0x02 comes first and 0x01 second.
// Size 1 keeps just 0x02, and size 4 pads with two zero bytes. A refused size carries no expected
// bytes.
struct IntegerCase {
    unsigned int size;
    bool accepted;
    Bytes bytes;
};

const IntegerCase kIntegerCases[] = {
    {0, true, {}},  {1, true, {0x02}}, {2, true, {0x02, 0x01}}, {4, true, {0x02, 0x01, 0x00, 0x00}},
    {5, false, {}},
};

TEST(TlvData, AddChildIntegerStoresLowOrderBytesFirst) {
    for (const auto &c : kIntegerCases) {
        SCOPED_TRACE(c.size);
        Tree root(TlvTree_New(1));
        sTLV_TREE_NODE *node = TlvTree_AddChildInteger(root.get(), 7, 258, c.size);
        if (!c.accepted) {
            EXPECT_EQ(node, nullptr);
            // A refused size must not leave a half-made child linked under the root.
            EXPECT_EQ(TlvTree_GetFirstChild(root.get()), nullptr);
            continue;
        }
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(TlvTree_GetParent(node), root.get());
        EXPECT_EQ(TlvTree_GetLength(node), c.bytes.size());
        EXPECT_EQ(dataOf(node), c.bytes);
        // dataOf gives an empty result both for a null pointer and for a length of zero, so the
        // pointer needs its own check.
        if (c.size == 0) {
            EXPECT_EQ(TlvTree_GetData(node), nullptr);
        }
    }
}

TEST(TlvData, SetDataIntegerReplacesOrRefuses) {
    for (const auto &c : kIntegerCases) {
        SCOPED_TRACE(c.size);
        Tree node(TlvTree_New(1));
        // The accepted sizes 0, 1, 2 and 4 all differ from this starting length of 3, so each one
        // changes the length of the data. For the refused size the three bytes show that the old
        // data survives.
        ASSERT_EQ(TlvTree_SetData(node.get(), "xyz", 3), 0);
        int rc = TlvTree_SetDataInteger(node.get(), 258, c.size);
        if (!c.accepted) {
            EXPECT_EQ(rc, -1005);
            EXPECT_EQ(dataOf(node.get()), (Bytes{'x', 'y', 'z'}));
            continue;
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(dataOf(node.get()), c.bytes);
        if (c.size == 0) {
            EXPECT_EQ(TlvTree_GetData(node.get()), nullptr);
        }
    }
}

TEST(TlvData, StringsKeepTheirTerminatingNul) {
    const char *strings[] = {"", "a", "ab", "terminal name"};
    for (const char *s : strings) {
        SCOPED_TRACE(s);
        // The + 1 takes in the NUL, so "" is expected as one zero byte and not as a node without
        // data.
        Bytes expected(s, s + std::strlen(s) + 1);
        // With a null parent the call returns a free root, which the Tree must own and release.
        Tree root(TlvTree_AddChildString(nullptr, 3, s));
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(TlvTree_GetParent(root.get()), nullptr);
        EXPECT_EQ(dataOf(root.get()), expected);
        Tree other(TlvTree_New(4));
        EXPECT_EQ(TlvTree_SetDataString(other.get(), s), 0);
        EXPECT_EQ(dataOf(other.get()), expected);
    }
}

// SetData from a node holding "abcd": in place, unchanged, removed, replaced.
struct SetDataCase {
    const char *name;
    const char *source;  // null: no source
    unsigned int length;
    // Empty means that the node ends up with a null data pointer and length 0.
    Bytes expected;
    // True demands that the data pointer stays the same. False demands nothing about the pointer,
    // since an allocator may hand out the same address again.
    bool sameBlock;
};

const SetDataCase kSetDataCases[] = {
    {"same length overwrites in place", "wxyz", 4, {'w', 'x', 'y', 'z'}, true},
    {"same length, null source changes nothing", nullptr, 4, {'a', 'b', 'c', 'd'}, true},
    {"other length, null source removes", nullptr, 2, {}, false},
    {"length 0 removes", "wxyz", 0, {}, false},
    {"other length replaces", "123456", 6, {'1', '2', '3', '4', '5', '6'}, false},
};

TEST(TlvData, SetDataForms) {
    for (const auto &c : kSetDataCases) {
        SCOPED_TRACE(c.name);
        Tree node(TlvTree_New(1));
        ASSERT_EQ(TlvTree_SetData(node.get(), "abcd", 4), 0);
        // Kept for comparing addresses only. Once SetData has replaced or removed the block, this
        // pointer must not be read.
        void *before = TlvTree_GetData(node.get());
        EXPECT_EQ(TlvTree_SetData(node.get(), c.source, c.length), 0);
        EXPECT_EQ(dataOf(node.get()), c.expected);
        if (c.sameBlock) {
            EXPECT_EQ(TlvTree_GetData(node.get()), before);
        }
        if (c.expected.empty()) {
            EXPECT_EQ(TlvTree_GetData(node.get()), nullptr);
            EXPECT_EQ(node->length, 0u);
        }
    }
}

// A source inside the node's own block: a part of a node's data stored back
// into it. The old block must outlive the copy (AddressSanitizer sees a read
// of freed memory otherwise) and the bytes must be the source's. A source
// longer than the block cannot lie inside it, so "longer" is a block that has
// grown first and then takes back a shorter part of itself.
struct OverlapCase {
    const char *name;
    unsigned int blockLength;  // the node holds the first bytes of "0123456789abcdefghij"
    // Offset plus length stays within blockLength in each row, so the source lies wholly inside
    // the node's block. "grown block, end" reaches it exactly: 5 + 15 = 20.
    unsigned int offset;
    unsigned int length;
};

const OverlapCase kOverlapCases[] = {
    {"start, shorter", 10, 0, 4},       {"middle, shorter", 10, 3, 4},
    {"end, shorter", 10, 6, 4},         {"whole block, same length", 10, 0, 10},
    {"one byte at the end", 10, 9, 1},  {"grown block, start", 20, 0, 15},
    {"grown block, middle", 20, 4, 12}, {"grown block, end", 20, 5, 15},
};

TEST(TlvData, SetDataFromTheNodesOwnBlock) {
    for (const auto &c : kOverlapCases) {
        SCOPED_TRACE(c.name);
        Tree node(TlvTree_New(1));
        ASSERT_EQ(TlvTree_SetData(node.get(), "0123456789", 10), 0);
        // Rows with 20 bytes swap the first block for a larger one, so the self-copy then starts
        // from a block that has already been replaced once.
        if (c.blockLength != 10) {
            ASSERT_EQ(TlvTree_SetData(node.get(), "0123456789abcdefghij", c.blockLength), 0);
        }
        const auto *block = static_cast<const unsigned char *>(TlvTree_GetData(node.get()));
        // The expected bytes are copied out before the call, because block may point to freed
        // memory afterwards. With offset 3 and length 4 they are "3456".
        const Bytes expected(block + c.offset, block + c.offset + c.length);
        EXPECT_EQ(TlvTree_SetData(node.get(), block + c.offset, c.length), 0);
        EXPECT_EQ(dataOf(node.get()), expected);
        EXPECT_EQ(TlvTree_GetLength(node.get()), c.length);
    }
    // A string from inside the node's own string, shorter and (after a longer
    // block was stored) from its start.
    Tree node(TlvTree_New(1));
    // The string takes 13 bytes with its NUL. Offset 7 skips "prefix:" and leaves "value", 6 bytes
    // with the NUL; offset 2 in that leaves "lue". The length changes at both steps, so neither is
    // a same-length overwrite.
    ASSERT_EQ(TlvTree_SetDataString(node.get(), "prefix:value"), 0);
    EXPECT_EQ(TlvTree_SetDataString(node.get(),
                                    static_cast<const char *>(TlvTree_GetData(node.get())) + 7),
              0);
    EXPECT_STREQ(static_cast<const char *>(TlvTree_GetData(node.get())), "value");
    EXPECT_EQ(TlvTree_GetLength(node.get()), 6u);
    EXPECT_EQ(TlvTree_SetDataString(node.get(),
                                    static_cast<const char *>(TlvTree_GetData(node.get())) + 2),
              0);
    EXPECT_STREQ(static_cast<const char *>(TlvTree_GetData(node.get())), "lue");
}

TEST(TlvData, DataIsCopiedIn) {
    char source[] = "abc";
    Tree node(TlvTree_AddChild(nullptr, 1, source, 3));
    // Changing the caller's array after the call would show through if the node had kept the
    // pointer.
    source[0] = 'z';
    EXPECT_EQ(dataOf(node.get()), (Bytes{'a', 'b', 'c'}));
    EXPECT_NE(TlvTree_GetData(node.get()), static_cast<void *>(source));
    TlvTree_SetTag(node.get(), 0xFFFFFFFFu);
    EXPECT_EQ(TlvTree_GetTag(node.get()), 0xFFFFFFFFu);
}

// Checks every link of parent's child list against the expected tags.
void expectChildren(const sTLV_TREE_NODE *parent, const std::vector<unsigned int> &tags) {
    // Walks the list once by next and once by previous, so a link that is broken in one direction
    // shows up even when the other is intact.
    std::vector<unsigned int> forward, backward;
    const sTLV_TREE_NODE *previous = nullptr;
    for (const sTLV_TREE_NODE *c = parent->firstChild; c != nullptr; c = c->next) {
        EXPECT_EQ(c->parent, parent);
        EXPECT_EQ(c->previous, previous);
        previous = c;
        forward.push_back(c->tag);
    }
    // After the forward walk, previous is the last node visited, or null for an empty list. One
    // check thus covers both cases.
    EXPECT_EQ(parent->lastChild, previous);
    for (const sTLV_TREE_NODE *c = parent->lastChild; c != nullptr; c = c->previous)
        backward.push_back(c->tag);
    EXPECT_EQ(forward, tags);
    EXPECT_EQ(backward, std::vector<unsigned int>(tags.rbegin(), tags.rend()));
}

TEST(TlvLinks, ChildrenKeepTheirOrder) {
    Tree root(TlvTree_New(0));
    sTLV_TREE_NODE *x = TlvTree_AddChild(root.get(), 'X', nullptr, 0);
    sTLV_TREE_NODE *y = TlvTree_AddChild(root.get(), 'Y', "y", 1);
    sTLV_TREE_NODE *z = TlvTree_AddChild(root.get(), 'Z', nullptr, 0);
    expectChildren(root.get(), {'X', 'Y', 'Z'});
    EXPECT_EQ(TlvTree_GetFirstChild(root.get()), x);
    EXPECT_EQ(TlvTree_GetNext(x), y);
    EXPECT_EQ(TlvTree_GetNext(y), z);
    EXPECT_EQ(TlvTree_GetNext(z), nullptr);
}

TEST(TlvLinks, GraftRefusalsChangeNothing) {
    Tree root(TlvTree_New(1));
    sTLV_TREE_NODE *inner = TlvTree_AddChild(root.get(), 2, nullptr, 0);
    sTLV_TREE_NODE *deeper = TlvTree_AddChild(inner, 3, nullptr, 0);
    // A free tree with no children. It is a valid child for the null parent row and a valid parent
    // for the row with inner, so each of those refusals has a single cause.
    Tree other(TlvTree_New(9));
    struct {
        const char *name;
        sTLV_TREE_NODE *parent;
        sTLV_TREE_NODE *child;
    } refusals[] = {
        {"null parent", nullptr, other.get()},
        {"null child", root.get(), nullptr},
        {"child already has a parent", other.get(), inner},
        {"tree into itself (deep node)", deeper, root.get()},
        {"tree into itself (root)", root.get(), root.get()},
    };
    // The snapshot holds depth, tag and data of each node, so a refused graft that moved or
    // altered something under root would change the text.
    const std::string before = vyn::test::describe(root.get());
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(TlvTree_Graft(r.parent, r.child), -1006);
        EXPECT_EQ(vyn::test::describe(root.get()), before);
        EXPECT_EQ(other->firstChild, nullptr);
        EXPECT_EQ(other->parent, nullptr);
    }
    // A graft hands the child over to the new tree, and releasing root then frees it too. The Tree
    // must give up the pointer first, or the node would be released twice.
    sTLV_TREE_NODE *grafted = other.release();
    TlvTree_AddChild(grafted, 10, "g", 1);
    ASSERT_EQ(TlvTree_Graft(inner, grafted), 0);
    // The grafted root goes to the end of the list, after the existing child 3.
    expectChildren(inner, {3, 9});
    EXPECT_EQ(grafted->next, nullptr);
    EXPECT_EQ(grafted->previous, deeper);
    EXPECT_EQ(TlvTree_Find(root.get(), 10, 0), grafted->firstChild);
}

TEST(TlvLinks, ReleaseOfAChildKeepsTheListConsistent) {
    struct {
        const char *name;
        int children;
        // Index into kids. Child i has the tag 'X' + i, so releasing index 1 of three leaves X and
        // Z.
        int released;
        std::vector<unsigned int> left;
    } cases[] = {
        {"first", 3, 0, {'Y', 'Z'}},
        {"middle", 3, 1, {'X', 'Z'}},
        {"last", 3, 2, {'X', 'Y'}},
        {"only", 1, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Tree root(TlvTree_New(0));
        std::vector<sTLV_TREE_NODE *> kids;
        for (int i = 0; i < c.children; ++i) {
            sTLV_TREE_NODE *kid =
                TlvTree_AddChild(root.get(), static_cast<unsigned int>('X' + i), "d", 1);
            // a subtree below each child, so the branch release has work to do
            sTLV_TREE_NODE *g = TlvTree_AddChild(kid, 100, "gg", 2);
            TlvTree_AddChild(g, 101, nullptr, 0);
            TlvTree_AddChild(kid, 102, "h", 1);
            kids.push_back(kid);
        }
        // Releasing a linked child must also take it out of the parent's list. Otherwise root
        // would keep a dangling pointer and release the branch again at the end of the loop body.
        TlvTree_Release(kids[static_cast<size_t>(c.released)]);
        expectChildren(root.get(), c.left);
        if (c.left.empty()) {
            EXPECT_EQ(root->firstChild, nullptr);
            EXPECT_EQ(root->lastChild, nullptr);
        }
    }
    // Null is an accepted argument.
    TlvTree_Release(nullptr);
}

TEST(TlvLinks, RemoveChildAndDeleteNode) {
    Tree root(TlvTree_New(0));
    sTLV_TREE_NODE *a = TlvTree_AddChild(root.get(), 'A', nullptr, 0);
    sTLV_TREE_NODE *b = TlvTree_AddChild(root.get(), 'B', "b", 1);
    Tree stranger(TlvTree_New(5));
    EXPECT_EQ(__TlvTree_RemoveChild(nullptr, a), -1);
    // The parent must be the child's actual parent: stranger has none, and in the next call b
    // belongs to root and not to a.
    EXPECT_EQ(__TlvTree_RemoveChild(root.get(), stranger.get()), -1);
    EXPECT_EQ(__TlvTree_RemoveChild(a, b), -1);
    // With 1 as the second argument the node is also unlinked from its parent's list, as the check
    // below shows. The later calls pass 0 because their nodes are in no list by then, although
    // their parent pointers are still set.
    __TlvTree_DeleteNode(b, 1);
    expectChildren(root.get(), {'A'});
    EXPECT_EQ(__TlvTree_RemoveChild(root.get(), a), 0);
    EXPECT_EQ(root->firstChild, nullptr);
    EXPECT_EQ(root->lastChild, nullptr);
    EXPECT_EQ(a->parent, root.get());  // the child's own links stay as they were
    __TlvTree_DeleteNode(a, 0);

    sTLV_TREE_NODE *n = __TlvTree_NewNode(root.get(), 77);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->parent, root.get());
    EXPECT_EQ(root->firstChild, nullptr);  // not linked in
    // Since n was never linked in, releasing root would not reach it, so it has to be deleted
    // here.
    __TlvTree_DeleteNode(n, 0);
}

// R(A(A1, A2), B) with a sibling S of R's subtree placed under a super-root,
// so walks that leave their subtree would show.
class WalkTree : public ::testing::Test {
  protected:
    // Pre-order over the whole tree is T, R, A, 1, 2, B, A. The outside sibling s shares the tag
    // 'A' with a, so a search that left R's subtree would find one match too many.
    void SetUp() override {
        top.reset(TlvTree_New('T'));
        r = TlvTree_AddChild(top.get(), 'R', nullptr, 0);
        a = TlvTree_AddChild(r, 'A', nullptr, 0);
        a1 = TlvTree_AddChild(a, 1, nullptr, 0);
        a2 = TlvTree_AddChild(a, 2, "x", 1);
        b = TlvTree_AddChild(r, 'B', nullptr, 0);
        s = TlvTree_AddChild(top.get(), 'A', nullptr, 0);
    }
    Tree top;
    // Borrowed pointers into the tree that top owns. The fixture is built afresh for each test, so
    // a test may change tags without affecting the others.
    sTLV_TREE_NODE *r, *a, *a1, *a2, *b, *s;
};

TEST_F(WalkTree, IterateInPreOrderWithinTop) {
    std::vector<sTLV_TREE_NODE *> seen;
    // Iterate returns the node after the one given, so the starting node r is not part of the
    // list.
    for (sTLV_TREE_NODE *n = TlvTree_Iterate(r, r); n != nullptr; n = TlvTree_Iterate(n, r))
        seen.push_back(n);
    EXPECT_EQ(seen, (std::vector<sTLV_TREE_NODE *>{a, a1, a2, b}));
    EXPECT_EQ(TlvTree_Iterate(a, a), a1);
    // The next node in pre-order is b, but it lies outside a's subtree, so the walk ends.
    EXPECT_EQ(TlvTree_Iterate(a2, a), nullptr);
    EXPECT_EQ(TlvTree_Iterate(b, b), nullptr);
    // Unbounded: the walk goes on to the end of the whole tree.
    EXPECT_EQ(TlvTree_Iterate(a2, nullptr), b);
    EXPECT_EQ(TlvTree_Iterate(b, nullptr), s);
    EXPECT_EQ(TlvTree_Iterate(s, nullptr), nullptr);
    EXPECT_EQ(TlvTree_Iterate(b, a1), s);  // a top that is not an ancestor bounds nothing
}

struct Event {
    char kind;
    const sTLV_TREE_NODE *from;
    const sTLV_TREE_NODE *to;
    // Compares the kind and the two node addresses, which lets EXPECT_EQ compare whole event
    // lists.
    bool operator==(const Event &) const = default;
};

// Each letter gives a separate function with the signature the walker expects. The functions hold
// no state; the event list travels through context.
template <char Kind>
int record(const sTLV_TREE_NODE *from, const sTLV_TREE_NODE *to, void *context) {
    static_cast<std::vector<Event> *>(context)->push_back({Kind, from, to});
    return -1;  // ignored by the walker
}

TEST_F(WalkTree, CallbacksSeeEveryMove) {
    std::vector<Event> events;
    std::vector<const sTLV_TREE_NODE *> seen;
    for (const sTLV_TREE_NODE *n = r; n != nullptr;
         n = __TlvTree_GetNextNode(n, r, record<'d'>, record<'u'>, record<'n'>, &events)) {
        seen.push_back(n);
    }
    EXPECT_EQ(seen, (std::vector<const sTLV_TREE_NODE *>{r, a, a1, a2, b}));
    // One step can report several moves: going from a2 to b climbs to a first and then moves
    // sideways. The last step climbs from b to r, reports that, and returns null without reporting
    // a move out of r.
    const std::vector<Event> expected = {
        {'d', r, a}, {'d', a, a1}, {'n', a1, a2}, {'u', a2, a}, {'n', a, b}, {'u', b, r},
    };
    EXPECT_EQ(events, expected);
    // Optional callbacks may be left out one by one.
    events.clear();
    // The same step from a2 to b without an up callback: the climb still happens but goes
    // unrecorded.
    EXPECT_EQ(__TlvTree_GetNextNode(a2, r, record<'d'>, nullptr, record<'n'>, &events), b);
    EXPECT_EQ(events, (std::vector<Event>{{'n', a, b}}));
}

TEST_F(WalkTree, FindCountsMatchesInPreOrderInsideTheSubtree) {
    // The new tag gives r's subtree two matches, a and then b.
    TlvTree_SetTag(b, 'A');  // R(A(A1, A2), A) plus the outside sibling 'A'
    struct {
        const sTLV_TREE_NODE *start;
        unsigned int tag;
        unsigned int index;
        const sTLV_TREE_NODE *found;
    } cases[] = {
        {r, 'R', 0, r},         {r, 'A', 0, a},      {r, 'A', 1, b},
        {r, 'A', 2, nullptr},   {a, 'A', 0, a},      {a, 'A', 1, nullptr},
        {a, 2, 0, a2},          {a1, 2, 0, nullptr}, {nullptr, 'A', 0, nullptr},
        {top.get(), 'A', 2, s},
    };
    // The index counts from 0 and the start node itself can match. From top, 'A' matches a, b and
    // s in that order, so index 2 gives s, while from r index 2 gives null. Searching from a1 for
    // tag 2 fails because a2 is a sibling and not a descendant.
    for (const auto &c : cases) {
        EXPECT_EQ(TlvTree_Find(c.start, c.tag, c.index), c.found) << c.tag << " #" << c.index;
    }
}

TEST_F(WalkTree, CopyOfAnInnerNodeIsAFreeTree) {
    const std::string source = vyn::test::describe(top.get());
    // The source a has a parent and a next sibling, so the null checks below prove that the copy's
    // root did not take over those links.
    Tree copy(TlvTree_Copy(a));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->parent, nullptr);
    EXPECT_EQ(copy->next, nullptr);
    EXPECT_EQ(copy->previous, nullptr);
    EXPECT_EQ(vyn::test::describe(copy.get()), vyn::test::describe(a));
    expectChildren(copy.get(), {1, 2});
    // a2 is the node in this tree that holds data; its copy must have a block of its own.
    EXPECT_NE(copy->lastChild->data, a2->data);
    Tree whole(TlvTree_Copy(top.get()));
    EXPECT_EQ(vyn::test::describe(whole.get()), source);
    Tree leaf(TlvTree_Copy(b));
    EXPECT_EQ(leaf->firstChild, nullptr);
    EXPECT_EQ(TlvTree_Copy(nullptr), nullptr);
    // Releasing the copies before describing the source again would expose any node or data block
    // shared between them.
    copy.reset();
    whole.reset();
    EXPECT_EQ(vyn::test::describe(top.get()), source);
}

}  // namespace
