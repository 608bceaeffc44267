// The exported functions' exception barrier: the body's result passes, and
// whatever the body throws becomes the fallback the caller named.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "frame/c_boundary.h"

namespace {

using vyn::frame::cBoundary;

TEST(CBoundary, ResultPassesAndAnyThrowGivesTheFallback) {
    EXPECT_EQ(cBoundary(8, [] { return 1; }), 1);
    EXPECT_EQ(cBoundary(8, []() -> int { throw std::bad_alloc(); }), 8);
    EXPECT_EQ(cBoundary(-1004, []() -> int { throw std::runtime_error("x"); }), -1004);
    EXPECT_EQ(cBoundary(0, []() -> int { throw 42; }), 0);  // not a std::exception either
    int node = 0;
    EXPECT_EQ(cBoundary(nullptr, [&] { return &node; }), &node);
    EXPECT_EQ(cBoundary(nullptr, []() -> int* { throw std::bad_alloc(); }), nullptr);
}

TEST(CBoundary, FunctionWithoutResultSwallowsTheThrow) {
    int ran = 0;
    cBoundary([&] { ++ran; });
    cBoundary([&] {
        ++ran;
        throw std::bad_alloc();
    });
    EXPECT_EQ(ran, 2);
}

}  // namespace
