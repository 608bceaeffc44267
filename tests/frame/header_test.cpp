// The public header's own code: the result texts and the version macros, as
// C++, C89 and C99 hosts see them (header_c.c), against the built version.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "VynUtilities.h"

extern "C" {
// No header declares these four: the build names them when it compiles header_c.c once per
// dialect, so the signatures here must match that file by hand.
const char *vyn_c90_result_text(int code);
const char *vyn_c99_result_text(int code);
int vyn_c90_version(void);
int vyn_c99_version(void);
}

namespace {

TEST(ResultText, EveryCodeHasItsOwnTextAndOthersTheUnknownOne) {
    const std::string unknown = vynResultText(-1);
    std::set<std::string> seen;
    for (int code = VYN_ERR_GENERIC; code <= VYN_ERR_WRITE_PORT; ++code) {
        SCOPED_TRACE(code);
        const char *text = vynResultText(code);
        // Stops the test on null, since the next lines compare the text with a std::string and
        // store it as one.
        ASSERT_NE(text, nullptr);
        EXPECT_NE(text, unknown);
        // insert() reports false for a text already seen, so two codes sharing one text fail here.
        EXPECT_TRUE(seen.insert(text).second);
    }
    for (int code : {INT_MIN, -1, VYN_ERR_WRITE_PORT + 1, 12, INT_MAX})
        EXPECT_EQ(vynResultText(code), unknown) << code;
}

TEST(ResultText, CHostsGetTheSameTexts) {
    // Runs two codes past each end of the range to cover the unknown text too. The strings are
    // compared by content, as each unit may hold its own copy.
    for (int code = -2; code <= VYN_ERR_WRITE_PORT + 2; ++code) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(vyn_c90_result_text(code), vynResultText(code));
        EXPECT_STREQ(vyn_c99_result_text(code), vynResultText(code));
    }
}

TEST(HeaderVersion, IsTheBuiltVersionInEveryDialect) {
    EXPECT_EQ(std::to_string(VYNUTILITIES_VERSION_MAJOR) + "." +
                  std::to_string(VYNUTILITIES_VERSION_MINOR) + "." +
                  std::to_string(VYNUTILITIES_VERSION_PATCH),
              VYN_PROJECT_VERSION);
    // Two decimal digits each for minor and patch: 1.2.3 would give 10203.
    EXPECT_EQ(VYNUTILITIES_VERSION, VYNUTILITIES_VERSION_MAJOR * 10000 +
                                        VYNUTILITIES_VERSION_MINOR * 100 +
                                        VYNUTILITIES_VERSION_PATCH);
    EXPECT_EQ(vyn_c90_version(), VYNUTILITIES_VERSION);
    EXPECT_EQ(vyn_c99_version(), VYNUTILITIES_VERSION);
}

}  // namespace
