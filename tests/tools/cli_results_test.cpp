// vyn-discover's reading of the library's result codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"

using namespace vyn::cli;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// ---- result codes ----

struct CodeCase {
    Operation op;
    int code;
    int exit;
    const char *messagePart;
};

TEST(ResultCodes, MessagesAndExitCodes) {
    // The same number means different things for different operations, so the lookup needs both. 0
    // is a missing udev for the USB search, no usable name for USB activation and a null argument
    // for GetActivated. 9 is a port failure for RS232 activation but unexpected for IP.
    const CodeCase cases[] = {
        {Operation::SearchIp, 1, kExitOk, "success"},
        {Operation::SearchIp, 7, kExitIpSocket, "65003"},
        {Operation::SearchIp, 8, kExitResources, "memory"},
        {Operation::SearchUsb, 0, kExitNoUdev, "udev"},
        {Operation::SearchRs232, 0, kExitInternal, "unexpected result 0"},
        {Operation::SearchUsb, 2, kExitInternal, "more terminals"},
        {Operation::ActivateUsb, 0, kExitNoAnswer, "without a name"},
        {Operation::ActivateRs232, 3, kExitNoAnswer, "cannot be read"},
        {Operation::ActivateUsb, 4, kExitNoAnswer, "sent nothing"},
        {Operation::ActivateRs232, 9, kExitPort, "cannot be opened"},
        {Operation::ActivateUsb, 10, kExitPort, "cannot be written"},
        {Operation::ActivateUsb, 6, kExitStoreWrite, "MarquetileLinux"},
        {Operation::ActivateIp, 6, kExitStoreWrite, "MarquetileLinux"},
        {Operation::ActivateIp, 9, kExitInternal, "unexpected result 9"},
        {Operation::GetActivated, 5, kExitNotActivated, "no terminal is activated"},
        {Operation::GetActivated, 0, kExitInternal, "null argument"},
        {Operation::SearchIp, 42, kExitInternal, "unexpected result 42"},
        {Operation::SearchIp, -1, kExitInternal, "unexpected result -1"},
    };
    for (const auto &c : cases) {
        // The operation is printed as a number, which together with the code identifies the
        // failing row.
        EXPECT_EQ(exitCodeFor(c.op, c.code), c.exit) << static_cast<int>(c.op) << "/" << c.code;
        EXPECT_THAT(resultMessage(c.op, c.code), HasSubstr(c.messagePart));
    }
}

TEST(ResultCodes, FirstFailureDecidesForAll) {
    SearchOutcome ip{Transport::Ip, 1, {}}, usb{Transport::Usb, 0, {}}, rs{Transport::Rs232, 8, {}};
    // Order decides, not severity: IP succeeded, so USB's 0 is the first failure and RS232's 8 is
    // not considered. Without USB in the list, the 8 decides.
    EXPECT_EQ(combinedExitCode({ip, usb, rs}), kExitNoUdev);
    EXPECT_EQ(combinedExitCode({ip, rs}), kExitResources);
    EXPECT_EQ(combinedExitCode({ip}), kExitOk);
    SearchOutcome gaveUp{Transport::Ip, 2, {}};
    gaveUp.gaveUp = true;
    // A search that gave up counts as a failure of its own and, being first, outranks the missing
    // udev after it.
    EXPECT_EQ(combinedExitCode({gaveUp, usb}), kExitInternal);
}

}  // namespace
