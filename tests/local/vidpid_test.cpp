// Authorized USB identifiers: entry form, duplicates, the default table.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "VynUtilities.h"
#include "frame/log.h"
#include "local/authorized.h"
#include "testkit/files.h"

namespace {

using vyn::test::readFile;

// The prefixes stay in capitals while the digits are lower case and padded to four, so 0xA5 gives
// 00a5; 0 and 0xFFFF cover both ends of the 16-bit range.
TEST(VidPid, EntryTextIsFourLowerCaseHexDigitsEach) {
    struct {
        uint16_t vendor, product;
        const char *text;
    } const cases[] = {{0xA5, 0x1B, "VID_00a5&PID_001b"},
                       {0, 0, "VID_0000&PID_0000"},
                       {0xFE, 0xABCD, "VID_00fe&PID_abcd"},
                       {0xFFFF, 0x1000, "VID_ffff&PID_1000"}};
    for (const auto &c : cases) EXPECT_EQ(vyn::local::formatVidPid(c.vendor, c.product), c.text);
}

TEST(VidPid, LoadedListHoldsTheDefaultsInOrder) {
    ASSERT_NE(g_vid_pid_list, nullptr);
    std::size_t n = 0;
    const vyn::local::VidPid *defaults = vyn::local::defaultVidPids(&n);
    ASSERT_EQ(n, 64u);
    // At least 64 rather than exactly 64, because addAuthorizedVidPid appends to this same global
    // list and another test in the process may have run first. The check also keeps the iterator
    // below from passing the end.
    ASSERT_GE(g_vid_pid_list->size(), 64u);
    auto it = g_vid_pid_list->begin();
    for (std::size_t i = 0; i < n; ++i, ++it)
        EXPECT_EQ(*it, vyn::local::formatVidPid(defaults[i].vendor, defaults[i].product));
}

// The shape of the default table is fixed: three vendors with 1, 28 and 35
// products; the second in runs of 6,5,1,6,2,2,2,1,3; the third 18 single
// products then a run of 17. Any replacement table must keep it.
TEST(VidPid, DefaultTableHasTheFixedShape) {
    std::size_t n = 0;
    const vyn::local::VidPid *d = vyn::local::defaultVidPids(&n);
    std::vector<std::pair<uint16_t, std::vector<int>>> vendors;  // vendor -> run lengths
    for (std::size_t i = 0; i < n; ++i) {
        bool newVendor = vendors.empty() || vendors.back().first != d[i].vendor;
        if (newVendor) vendors.push_back({d[i].vendor, {}});
        // A run grows while the product is one above the entry before it under the same vendor:
        // products 0x10, 0x11, 0x12, 0x20 give {3, 1}. The first entry always opens a vendor, so
        // d[i - 1] is not read at i = 0.
        bool continues = !newVendor && d[i].product == d[i - 1].product + 1;
        if (continues)
            ++vendors.back().second.back();
        else
            vendors.back().second.push_back(1);
    }
    ASSERT_EQ(vendors.size(), 3u);
    EXPECT_EQ(vendors[0].second, std::vector<int>{1});
    EXPECT_EQ(vendors[1].second, (std::vector<int>{6, 5, 1, 6, 2, 2, 2, 1, 3}));
    std::vector<int> third(18, 1);
    third.push_back(17);
    EXPECT_EQ(vendors[2].second, third);
    std::set<std::string> distinct(g_vid_pid_list->begin(), g_vid_pid_list->end());
    EXPECT_EQ(distinct.size(), g_vid_pid_list->size());
}

TEST(VidPid, AddLogsBeforeAppendingAndIgnoresDuplicates) {
    ASSERT_NE(g_fLogFile, nullptr);
    // 15 is the length of the path. The log moves before the first add, so that the line it writes
    // lands in the file read back below.
    ASSERT_EQ(setVynUtilitiesLogPath("/tmp/vidpid.txt", 15), 1);
    std::size_t before = g_vid_pid_list->size();
    EXPECT_EQ(addAuthorizedVidPid(0xA5, 0x1B), 1);
    EXPECT_EQ(addAuthorizedVidPid(0xA5, 0x1B), 1);
    std::size_t count = 0;
    const vyn::local::VidPid *d = vyn::local::defaultVidPids(&count);
    // This pair comes from the default table, so it counts as a duplicate without having been
    // added here; of the three calls only the first may grow the list.
    EXPECT_EQ(addAuthorizedVidPid(d[5].vendor, d[5].product), 1);
    EXPECT_EQ(g_vid_pid_list->size(), before + 1);
    EXPECT_EQ(g_vid_pid_list->back(), "VID_00a5&PID_001b");
    std::string log = readFile("/tmp/vidpid.txt");
    // The log prints the numbers without padding, unlike the list entry.
    EXPECT_NE(log.find("\tAdd Authorized VID/PID 0xa5, 0x1b\n"), std::string::npos);
    EXPECT_EQ(log.find("Add Authorized"), log.rfind("Add Authorized")) << "one line only";
}

}  // namespace
