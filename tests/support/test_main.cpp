// main of every test binary. The sandbox check runs as a constructor ahead of
// the library's own load hook (which truncates the default log in /tmp), so
// nothing of the machine is touched by a binary started outside the sandbox.
#include <gtest/gtest.h>

#include "testkit/sandbox_guard.h"

#ifndef VYN_TEST_SERIAL
#define VYN_TEST_SERIAL 0
#endif

__attribute__((constructor(101))) static void guardBeforeAnything() {
    vyn::test::requireSandbox();
    if (VYN_TEST_SERIAL) vyn::test::requireUmockdevPreload();
}

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
