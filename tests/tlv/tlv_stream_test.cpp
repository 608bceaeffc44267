// The byte stream: golden streams both ways, writer limits, hostile input to
// the reader, random round trips and the INT_MAX bound.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "TlvTree.h"
#include "testkit/bytes.h"
#include "tlv/tlv_internal.h"
#include "tlv_test_util.h"

using vyn::test::Bytes;
using vyn::test::Tree;

namespace {

sTLV_TREE_NODE *const kSentinel = reinterpret_cast<sTLV_TREE_NODE *>(0x5a5a5a5a);

// Reads from a heap block of exactly size bytes, so any read past it is
// caught by AddressSanitizer.
int readExact(const Bytes &stream, sTLV_TREE_NODE **out) {
    std::unique_ptr<unsigned char[]> exact(
        new unsigned char[stream.size() + (stream.empty() ? 1 : 0)]);
    if (!stream.empty()) std::memcpy(exact.get(), stream.data(), stream.size());
    return TlvTree_Unserialize(out, 0, exact.get(), static_cast<unsigned int>(stream.size()));
}

sTLV_TREE_NODE *example1() {
    sTLV_TREE_NODE *root = TlvTree_New(1);
    TlvTree_AddChildString(root, 0x11, "ab");
    TlvTree_AddChildInteger(root, 0x12, 258, 2);
    return root;
}

sTLV_TREE_NODE *example2() {
    sTLV_TREE_NODE *root = TlvTree_New(0x80);
    sTLV_TREE_NODE *mid = TlvTree_AddChild(root, 0x90, nullptr, 0);
    const unsigned char seven = 0x07;
    TlvTree_AddChild(mid, 0x91, &seven, 1);
    return root;
}

const Bytes kExample1 = {0x00, 0x01, 0x00, 0x00,                                                  //
                         0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                    //
                         0x82,                                                                    //
                         0x81, 0x11, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x00,  //
                         0x81, 0x12, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x01,        //
                         0x83, 0xFF};

const Bytes kExample2 = {0x00, 0x01, 0x00, 0x00,                                //
                         0x81, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
                         0x82,                                                  //
                         0x81, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
                         0x82,                                                  //
                         0x81, 0x91, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                         0x07, 0x83, 0x83, 0xFF};

struct Golden {
    const char *name;
    std::function<sTLV_TREE_NODE *()> build;
    Bytes stream;
};

class GoldenStream : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenStream, WritesTheExactBytes) {
    Tree tree(GetParam().build());
    const Bytes &expected = GetParam().stream;
    EXPECT_EQ(TlvTree_GetSerializationSize(tree.get(), 0), static_cast<int>(expected.size()));
    Bytes out(expected.size());
    EXPECT_EQ(TlvTree_Serialize(tree.get(), 0, out.data(), static_cast<unsigned int>(out.size())),
              static_cast<int>(expected.size()));
    EXPECT_EQ(out, expected);
}

TEST_P(GoldenStream, ReadsBackTheSameTree) {
    Tree expected(GetParam().build());
    sTLV_TREE_NODE *read = kSentinel;
    ASSERT_EQ(readExact(GetParam().stream, &read), 0);
    Tree tree(read);
    EXPECT_EQ(vyn::test::describe(tree.get()), vyn::test::describe(expected.get()));
    if (tree) {
        EXPECT_EQ(tree->parent, nullptr);
    }
    EXPECT_EQ(vyn::test::serialize(tree.get()), GetParam().stream);
}

INSTANTIATE_TEST_SUITE_P(Tlv, GoldenStream,
                         ::testing::Values(Golden{"example1", example1, kExample1},
                                           Golden{"example2", example2, kExample2},
                                           Golden{"empty",
                                                  [] {
                                                      return static_cast<sTLV_TREE_NODE *>(nullptr);
                                                  },
                                                  {0x00, 0x01, 0x00, 0x00, 0xFF}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TlvWriter, SmallBuffersAndModes) {
    struct {
        unsigned int size;
        int result;
        Bytes after;  // buffer content (prefilled 0xEE)
    } cases[] = {
        {5, 5, {0x00, 0x01, 0x00, 0x00, 0xFF}},
        {4, -1001, {0x00, 0x01, 0x00, 0x00, 0xEE}},
        {3, -1001, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {0, -1001, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        Bytes buffer(5, 0xEE);
        EXPECT_EQ(TlvTree_Serialize(nullptr, 0, buffer.data(), c.size), c.result);
        EXPECT_EQ(buffer, c.after);
    }
    Tree tree(example1());
    Bytes buffer(64, 0xEE);
    EXPECT_EQ(TlvTree_Serialize(tree.get(), 1, buffer.data(), 64), -1000);
    EXPECT_EQ(buffer, Bytes(64, 0xEE));
    EXPECT_EQ(TlvTree_GetSerializationSize(tree.get(), 1), -1000);
    sTLV_TREE_NODE *out = kSentinel;
    EXPECT_EQ(
        TlvTree_Unserialize(&out, 1, kExample1.data(), static_cast<unsigned int>(kExample1.size())),
        -1000);
    EXPECT_EQ(out, kSentinel);
}

TEST(TlvWriter, InnerNodeIsWrittenAsTheOnlyTopLevelRecord) {
    Tree tree(TlvTree_New(7));
    TlvTree_AddChild(tree.get(), 6, "s", 1);
    sTLV_TREE_NODE *inner = example2();
    ASSERT_EQ(TlvTree_Graft(tree.get(), inner), 0);
    TlvTree_AddChild(tree.get(), 8, "t", 1);
    EXPECT_EQ(vyn::test::serialize(inner), kExample2);
}

// Truncation, corrupted markers, oversized lengths, headers.
struct ReadFailure {
    std::string name;
    Bytes stream;
    int result;
    bool rootBuilt;  // the failure comes after the root record was read
};

std::vector<ReadFailure> readFailures() {
    std::vector<ReadFailure> cases;
    for (size_t n = 1; n < kExample1.size(); ++n) {
        // the root record (offset 4, 9 bytes) is built once a byte follows it
        cases.push_back({"prefix" + std::to_string(n),
                         Bytes(kExample1.begin(), kExample1.begin() + static_cast<long>(n)), -1003,
                         n >= 14});
    }
    for (size_t at : {4u, 13u, 14u, 26u, 37u, 38u}) {
        Bytes s = kExample1;
        s[at] = 0x84;
        cases.push_back({"marker" + std::to_string(at), s, -1003, at >= 13});
    }
    auto withLength = [](uint32_t length) {
        Bytes s = {0x00, 0x01, 0x00, 0x00, 0x81, 0x01, 0x00, 0x00, 0x00};
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<unsigned char>(length >> (8 * i)));
        s.insert(s.end(), {0x61, 0x62, 0x63, 0xFF});
        return s;
    };
    cases.push_back({"length0xFFFFFFFF", withLength(0xFFFFFFFFu), -1003, false});
    cases.push_back({"length0xFFFFFFF7", withLength(0xFFFFFFF7u), -1003, false});
    cases.push_back({"length0xFFFFFFFC", withLength(0xFFFFFFFCu), -1003, false});
    cases.push_back({"lengthToTheEnd", withLength(4), -1003, false});  // no byte left for a marker
    cases.push_back({"lengthPastTheEnd", withLength(5), -1003, false});
    {
        // an oversized length in a child, after the root was built
        Bytes s = kExample1;
        s[19] = 0xFF;
        s[20] = 0xFF;
        s[21] = 0xFF;
        s[22] = 0xFF;
        cases.push_back({"childLength", s, -1003, true});
    }
    cases.push_back({"header0002", {0x00, 0x02, 0x00, 0x00, 0xFF}, -1000, false});
    cases.push_back({"header0100", {0x01, 0x01, 0x00, 0x00, 0xFF}, -1000, false});
    cases.push_back({"header0001_01", {0x00, 0x01, 0x01, 0x00, 0xFF}, -1000, false});
    cases.push_back({"headerOnly", {0x00, 0x01, 0x00, 0x00}, -1003, false});
    cases.push_back({"headerShort", {0x00, 0x01, 0x00}, -1003, false});
    cases.push_back({"recordHeadCut", {0x00, 0x01, 0x00, 0x00, 0x81, 0x01, 0x00}, -1003, false});
    return cases;
}

class ReaderFailure : public ::testing::TestWithParam<ReadFailure> {};

TEST_P(ReaderFailure, FailsWithoutReadingPastTheInput) {
    const ReadFailure &c = GetParam();
    sTLV_TREE_NODE *out = kSentinel;
    EXPECT_EQ(readExact(c.stream, &out), c.result);
    // The header checks leave the output alone; later failures store null
    // unless a root had been built (it is released, the output left as it was).
    const bool untouched = c.stream.size() < 4 || c.result == -1000 || c.rootBuilt;
    EXPECT_EQ(out, untouched ? kSentinel : nullptr);
}

INSTANTIATE_TEST_SUITE_P(Tlv, ReaderFailure, ::testing::ValuesIn(readFailures()),
                         [](const auto &info) { return info.param.name; });

TEST(TlvReader, ArgumentChecksComeFirstAndTouchNothing) {
    sTLV_TREE_NODE *out = kSentinel;
    EXPECT_EQ(TlvTree_Unserialize(nullptr, 0, kExample1.data(), 39), -1002);
    EXPECT_EQ(TlvTree_Unserialize(&out, 0, nullptr, 39), -1003);
    EXPECT_EQ(TlvTree_Unserialize(&out, 0, kExample1.data(), 0), -1005);
    EXPECT_EQ(TlvTree_Unserialize(&out, 7, kExample1.data(), 0), -1005);
    EXPECT_EQ(TlvTree_Unserialize(&out, 7, kExample1.data(), 39), -1000);
    EXPECT_EQ(out, kSentinel);
}

TEST(TlvReader, AcceptedOddStreams) {
    struct {
        const char *name;
        Bytes stream;
        std::string tree;  // describe() of the result
    } cases[] = {
        {"empty", {0x00, 0x01, 0x00, 0x00, 0xFF}, ""},
        {"up at top level ends", {0x00, 0x01, 0x00, 0x00, 0x83, 0x00}, ""},
        {"fourth header byte ignored",
         {0x00, 0x01, 0x00, 0x07, 0x81, 0x05, 0, 0, 0, 0, 0, 0, 0, 0xFF},
         "0/5:;"},
        {"bytes after the end", {0x00, 0x01, 0x00, 0x00, 0xFF, 0x84, 0x99}, ""},
        {"down before any record",
         {0x00, 0x01, 0x00, 0x00, 0x82, 0x81, 0x05, 0, 0, 0, 0, 0, 0, 0, 0xFF},
         "0/5:;"},
        {"unclosed list ends at FF",
         {0x00, 0x01, 0x00, 0x00, 0x81, 0x05, 0, 0, 0, 0, 0,    0,   0,
          0x82, 0x81, 0x06, 0,    0,    0,    1, 0, 0, 0, 0x2A, 0xFF},
         "0/5:;1/6:42,;"},
        // The up markers below stand where a reader that counted one level
        // per down marker would climb out of the tree.
        {"repeated down opens one list",
         {0x00, 0x01, 0x00, 0x00, 0x81, 0x05, 0, 0, 0, 0, 0, 0,
          0,    0x82, 0x82, 0x81, 0x06, 0,    0, 0, 0, 0, 0, 0,
          0x83, 0x83, 0x81, 0x09, 0,    0,    0, 0, 0, 0, 0, 0xFF},
         "0/5:;1/6:;"},
        {"down after up reopens the closed list",
         {0x00, 0x01, 0x00, 0x00, 0x81, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x82, 0x81, 0x06, 0, 0, 0, 0, 0,
          0,    0,    0x83, 0x82, 0x81, 0x09, 0, 0, 0, 0, 0, 0, 0, 0x83, 0x83, 0xFF},
         "0/5:;1/6:;1/9:;"},
        {"last of several top-level trees",
         {0x00, 0x01, 0x00, 0x00, 0x81, 0x05, 0, 0, 0, 1, 0,    0,
          0,    0x01, 0x82, 0x81, 0x06, 0,    0, 0, 0, 0, 0,    0,
          0x83, 0x81, 0x09, 0,    0,    0,    1, 0, 0, 0, 0x02, 0xFF},
         "0/9:2,;"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sTLV_TREE_NODE *out = kSentinel;
        ASSERT_EQ(readExact(c.stream, &out), 0);
        Tree tree(out);
        EXPECT_EQ(vyn::test::describe(tree.get()), c.tree);
        if (c.tree.empty()) {
            EXPECT_EQ(out, nullptr);
        }
    }
}

// Seeded random trees: shapes from chains to bushes, any tags, lengths 0..300.
sTLV_TREE_NODE *randomTree(std::mt19937 &rng, int nodes) {
    std::uniform_int_distribution<unsigned int> tag(0, 0xFFFFFFFFu);
    std::uniform_int_distribution<unsigned int> length(0, 300);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> move(0, 3);
    sTLV_TREE_NODE *root = TlvTree_New(tag(rng));
    sTLV_TREE_NODE *cursor = root;
    unsigned char data[300];
    for (int i = 1; i < nodes; ++i) {
        unsigned int len = length(rng);
        for (unsigned int k = 0; k < len; ++k) data[k] = static_cast<unsigned char>(byte(rng));
        sTLV_TREE_NODE *n = TlvTree_AddChild(cursor, tag(rng), data, len);
        switch (move(rng)) {
            case 0:
                cursor = n;
                break;  // go deeper
            case 1:
                if (cursor->parent != nullptr) cursor = cursor->parent;
                break;  // climb
            default:
                break;  // stay
        }
    }
    return root;
}

// The stream as the pre-order walk defines it, built from the exported walker
// and the depth of each node: a record per node, a down marker before a first
// child, one up marker per level climbed (back to top at the end).
Bytes referenceStream(const sTLV_TREE_NODE *top) {
    Bytes out{0x00, 0x01, 0x00, 0x00};
    auto depthOf = [&](const sTLV_TREE_NODE *n) {
        size_t depth = 0;
        for (; n != top; n = TlvTree_GetParent(n)) ++depth;
        return depth;
    };
    for (const sTLV_TREE_NODE *n = top; n != nullptr;) {
        const Bytes data = vyn::test::dataOf(n);
        vyn::test::putRecord(out, TlvTree_GetTag(n), data.data(), data.size());
        const size_t depth = depthOf(n);
        n = TlvTree_Iterate(n, top);
        if (n != nullptr && depthOf(n) == depth + 1) {
            out.push_back(0x82);
        } else {
            out.insert(out.end(), depth - (n != nullptr ? depthOf(n) : 0), 0x83);
        }
    }
    out.push_back(0xFF);
    return out;
}

TEST(TlvRoundTrip, RandomTreesAreByteExact) {
    std::mt19937 rng(20261222);
    std::uniform_int_distribution<int> count(1, 400);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Tree tree(randomTree(rng, count(rng)));
        const int size = TlvTree_GetSerializationSize(tree.get(), 0);
        ASSERT_GE(size, 14);
        Bytes stream(static_cast<size_t>(size));
        ASSERT_EQ(TlvTree_Serialize(tree.get(), 0, stream.data(), static_cast<unsigned int>(size)),
                  size);
        EXPECT_EQ(stream, referenceStream(tree.get()));
        // One byte short: refused, and nothing written past the smaller size.
        std::unique_ptr<unsigned char[]> shorter(new unsigned char[static_cast<size_t>(size - 1)]);
        EXPECT_EQ(
            TlvTree_Serialize(tree.get(), 0, shorter.get(), static_cast<unsigned int>(size - 1)),
            -1001);

        sTLV_TREE_NODE *out = nullptr;
        ASSERT_EQ(readExact(stream, &out), 0);
        Tree back(out);
        EXPECT_EQ(vyn::test::describe(back.get()), vyn::test::describe(tree.get()));
        EXPECT_EQ(vyn::test::serialize(back.get()), stream);
        Tree copy(TlvTree_Copy(tree.get()));
        EXPECT_EQ(vyn::test::serialize(copy.get()), stream);
    }
}

// Paths far deeper than the writer remembers ancestors for, with siblings
// after the path at every level or every few levels, some of them with
// children of their own: each climb must stop at the right ancestor.
TEST(TlvRoundTrip, DeepPathsWithSiblingsAreByteExact) {
    struct Shape {
        int depth;
        int siblingEvery;  // levels between siblings after the path
        int bushyEvery;    // levels between siblings that have children
    };
    const Shape shapes[] = {{63, 1, 0},  {64, 1, 0},  {65, 1, 0},   {66, 1, 7},
                            {300, 1, 5}, {300, 3, 2}, {1000, 2, 0}, {200, 100, 1}};
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.depth) + "/" + std::to_string(shape.siblingEvery) + "/" +
                     std::to_string(shape.bushyEvery));
        Tree tree(TlvTree_New(1));
        sTLV_TREE_NODE *cursor = tree.get();
        std::vector<sTLV_TREE_NODE *> after;
        for (int level = 0; level < shape.depth; ++level) {
            sTLV_TREE_NODE *child = TlvTree_AddChildInteger(cursor, 2, level, 2);
            if (level % shape.siblingEvery == 0) {
                sTLV_TREE_NODE *sibling = TlvTree_AddChildInteger(cursor, 3, level, 2);
                if (shape.bushyEvery != 0 && level % shape.bushyEvery == 0) {
                    TlvTree_AddChildInteger(TlvTree_AddChildInteger(sibling, 4, level, 1), 5, 0, 0);
                    TlvTree_AddChildInteger(sibling, 6, level, 1);
                }
                after.push_back(sibling);
            }
            cursor = child;
        }
        const Bytes expected = referenceStream(tree.get());
        EXPECT_EQ(TlvTree_GetSerializationSize(tree.get(), 0), static_cast<int>(expected.size()));
        EXPECT_EQ(vyn::test::serialize(tree.get()), expected);
        // Every buffer one byte short of the stream or more is refused.
        for (size_t size : {expected.size() - 1, expected.size() / 2, size_t{40}}) {
            Bytes buffer(size);
            EXPECT_EQ(
                TlvTree_Serialize(tree.get(), 0, buffer.data(), static_cast<unsigned int>(size)),
                -1001);
        }
        // A path node as the top: its siblings stay out of the stream.
        sTLV_TREE_NODE *inner = TlvTree_GetFirstChild(TlvTree_GetFirstChild(tree.get()));
        EXPECT_EQ(vyn::test::serialize(inner), referenceStream(inner));
        sTLV_TREE_NODE *out = nullptr;
        ASSERT_EQ(readExact(expected, &out), 0);
        Tree back(out);
        EXPECT_EQ(vyn::test::describe(back.get()), vyn::test::describe(tree.get()));
    }
}

TEST(TlvRoundTrip, EveryShortBufferIsRefused) {
    Tree tree(example1());
    for (unsigned int size = 0; size < kExample1.size(); ++size) {
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[size + 1]);
        buffer[size] = 0xEE;
        EXPECT_EQ(TlvTree_Serialize(tree.get(), 0, buffer.get(), size), -1001) << size;
        EXPECT_EQ(buffer[size], 0xEE) << size;
    }
}

// Streams past INT_MAX cannot be described by an int. Hand-made nodes carry
// the large lengths: neither function reads the data of a record that cannot
// fit, so a one-byte block stands in for gigabytes.
TEST(TlvLimits, StreamsPastIntMax) {
    unsigned char byte = 0x42;
    auto fake = [&](uint32_t length) {
        sTLV_TREE_NODE n{};
        n.tag = 1;
        n.length = length;
        n.data = &byte;
        return n;
    };
    struct {
        const char *name;
        std::vector<uint32_t> chain;  // lengths of a root and its descendants in a chain
        int size;
    } cases[] = {
        {"exactly INT_MAX", {static_cast<uint32_t>(INT_MAX) - 14}, INT_MAX},
        {"one past", {static_cast<uint32_t>(INT_MAX) - 13}, -1001},
        {"near 2^32", {0xFFFFFFFFu}, -1001},
        {"sum of two halves", {0x40000000u, 0x40000000u}, -1001},
        {"sum wraps 32 bits", {0xFFFFFFF0u, 0xFFFFFFF0u, 0x30u}, -1001},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<sTLV_TREE_NODE> nodes;
        nodes.reserve(c.chain.size());
        for (uint32_t length : c.chain) nodes.push_back(fake(length));
        for (size_t i = 1; i < nodes.size(); ++i) {
            nodes[i].parent = &nodes[i - 1];
            nodes[i - 1].firstChild = nodes[i - 1].lastChild = &nodes[i];
        }
        EXPECT_EQ(TlvTree_GetSerializationSize(&nodes[0], 0), c.size);
        Bytes buffer(64, 0xEE);
        EXPECT_EQ(TlvTree_Serialize(&nodes[0], 0, buffer.data(), 64), -1001);
        // A claimed capacity above INT_MAX is used only up to INT_MAX, so the
        // records that do not fit are refused before anything is copied.
        if (c.chain.size() == 1 && c.chain[0] > static_cast<uint32_t>(INT_MAX)) {
            EXPECT_EQ(TlvTree_Serialize(&nodes[0], 0, buffer.data(), 0xFFFFFFFFu), -1001);
        }
    }
}

// Allocation failure while reading: a record of 256 MiB under an address
// space limit, in a child process so the limit stays there. The child
// reports by exit status: 0 when the result, the output and the release all
// behaved.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VYN_TLV_SKIP_RLIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VYN_TLV_SKIP_RLIMIT 1
#endif
#endif

TEST(TlvReader, AllocationFailureReturns1004) {
#ifdef VYN_TLV_SKIP_RLIMIT
    GTEST_SKIP() << "sanitizers reserve their shadow memory, an address space limit cannot be set";
#else
    constexpr uint32_t kHuge = 256u << 20;
    auto stream = [&](bool afterRoot) {
        Bytes s = {0x00, 0x01, 0x00, 0x00};
        if (afterRoot) s.insert(s.end(), {0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x82});
        s.insert(s.end(), {0x81, 0x02, 0, 0, 0});
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<unsigned char>(kHuge >> (8 * i)));
        s.resize(s.size() + kHuge + 1, 0xFF);
        return s;
    };
    for (bool afterRoot : {false, true}) {
        SCOPED_TRACE(afterRoot);
        const Bytes s = stream(afterRoot);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            rlimit rl{};
            getrlimit(RLIMIT_AS, &rl);
            // what is mapped now plus 64 MiB: the stream is mapped, its copy is not
            long pages = 0;
            if (FILE *f = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
                std::fclose(f);
            }
            rl.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                          (64u << 20);
            if (pages == 0 || setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
            sTLV_TREE_NODE *out = kSentinel;
            int rc = TlvTree_Unserialize(&out, 0, s.data(), static_cast<unsigned int>(s.size()));
            if (rc != -1004) _exit(1);
            if (out != (afterRoot ? kSentinel : nullptr)) _exit(2);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
#endif
}

}  // namespace
