/*
 * Checks that setting a null log path returns 0.
 */
#include <gtest/gtest.h>
#include "VynUtilities.h"
TEST(Frame, Builds) { EXPECT_EQ(setVynUtilitiesLogPath(nullptr, 0), 0); }
