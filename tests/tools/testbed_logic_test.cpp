// vyn-testbed's pure parts: the words for a refused user namespace, the
// notice for USB pairs a host's search will not list, and its new options.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "default_pairs.h"
#include "testbed_config.h"
#include "userns_diagnosis.h"

using namespace vyn::testbed;

namespace {

// One row of the table of refusals. `what` only labels a failing check; `says` and `saysNot` are
// plain substrings of the explanation, and the second list is there so that a text naming the
// right cause cannot also blame a wrong one.
struct Refusal {
    const char *what;
    UserNamespaceFacts facts;
    std::vector<std::string> says;     // each in the text
    std::vector<std::string> saysNot;  // none in the text
};

// The baseline each row starts from: the clone switch on and a limit of 15000, so neither of them
// explains the refusal. A row then changes just the facts that make its cause, and the error
// number alone has to decide the rest.
UserNamespaceFacts facts(int error) {
    UserNamespaceFacts f;
    f.error = error;
    f.unprivilegedClone = 1;
    f.maxUserNamespaces = 15000;
    return f;
}

std::vector<Refusal> refusals() {
    std::vector<Refusal> table;
    auto chroot = facts(EPERM);
    chroot.chroot = true;
    chroot.seccomp = 2;  // a chroot is the cause the kernel checks last, but it is certain
    table.push_back(
        {"chroot", chroot, {"runs in a chroot", "outside the chroot"}, {"seccomp", "sysctl"}});
    // ENOSPC has two readings, told apart by the limit: 0 means namespaces are switched off, while
    // the untouched 15000 of the next row means they are used up, and that number is quoted in the
    // text.
    auto noNamespaces = facts(ENOSPC);
    noNamespaces.maxUserNamespaces = 0;
    table.push_back({"max 0",
                     noNamespaces,
                     {"user.max_user_namespaces is 0", "sysctl -w user.max_user_namespaces=15000"},
                     {"chroot", "in use"}});
    table.push_back(
        {"limit reached", facts(ENOSPC), {"all 15000 user namespaces", "in use"}, {"is 0"}});
    auto debian = facts(EPERM);
    debian.unprivilegedClone = 0;
    table.push_back({"Debian switch",
                     debian,
                     {"kernel.unprivileged_userns_clone is 0",
                      "sysctl -w kernel.unprivileged_userns_clone=1", "/etc/sysctl.d/"},
                     {"seccomp", "chroot"}});
    // The copy keeps unprivilegedClone at 0, so `privileged` is the only difference from the row
    // above and must be what turns the answer into "no cause found".
    auto debianRoot = debian;
    debianRoot.privileged = true;  // the switch does not hold root back
    table.push_back({"Debian switch, root",
                     debianRoot,
                     {"no cause found"},
                     {"unprivileged_userns_clone is 0"}});
    auto seccomp = facts(EPERM);
    seccomp.seccomp = 2;
    table.push_back({"seccomp",
                     seccomp,
                     {"a seccomp profile refuses the call", "seccomp=unconfined"},
                     {"chroot", "sysctl -w"}});
    // The one row with EACCES; the others refuse with EPERM or ENOSPC.
    auto apparmor = facts(EACCES);
    apparmor.apparmorRestrict = 1;
    table.push_back(
        {"AppArmor", apparmor, {"apparmor_restrict_unprivileged_userns is 1"}, {"seccomp"}});
    table.push_back(
        {"unknown", facts(EPERM), {"no cause found", "ls -id / /proc/1/root"}, {"is 0"}});
    return table;
}

}  // namespace

TEST(TestbedUserNamespaces, EachCauseIsNamedWithItsFix) {
    for (const auto &r : refusals()) {
        const std::string text = explainNoUserNamespace(r.facts);
        // rfind with position 0 can match only at the start, so this checks a prefix.
        EXPECT_EQ(text.rfind("user namespaces are not available here (", 0), 0u) << r.what;
        for (const auto &s : r.says)
            EXPECT_NE(text.find(s), std::string::npos) << r.what << ": " << text;
        for (const auto &s : r.saysNot)
            EXPECT_EQ(text.find(s), std::string::npos) << r.what << ": " << text;
    }
}

TEST(TestbedDefaultPairs, OnlyPairsOutsideTheTableAreAnnouncedOnce) {
    EXPECT_TRUE(isDefaultPair("ffe1", "0001"));
    EXPECT_TRUE(isDefaultPair("FFE2", "0100"));
    EXPECT_FALSE(isDefaultPair("04ab", "0c1d"));
    Config c;
    std::string error;
    // The first pair is in the default table and gets no notice. The other two are one pair in
    // different case on two nodes, so they must fold into a single notice, written in lower case.
    for (const char *usb : {"ffe1:0001:ttyACM0", "04AB:0C1D:ttyUSB0", "04ab:0c1d:ttyUSB1"})
        ASSERT_TRUE(applyOption(c, "usb", usb, &error)) << error;
    EXPECT_EQ(notAuthorizedByDefault(c),
              std::vector<std::string>{"04ab:0c1d is not authorized by default: the host must call "
                                       "addAuthorizedVidPid, or the search will not list it"});
}

// Where a USB terminal is plugged in, and its serial number: two identical
// adapters on two sockets, as a site has them.
TEST(TestbedOptions, UsbLocationAndSerial) {
    Config c;
    std::string error;
    ASSERT_TRUE(applyOption(c, "usb", "1a86:7523:ttyUSB0,location=1-1.2", &error)) << error;
    ASSERT_TRUE(applyOption(c, "usb", "1a86:7523:ttyUSB1,location=1-1.3,serial=A9X3", &error))
        << error;
    ASSERT_EQ(c.usb.size(), 2u);
    EXPECT_EQ(c.usb[0].location, "1-1.2");
    EXPECT_EQ(c.usb[0].serial, "");
    EXPECT_EQ(c.usb[1].location, "1-1.3");
    EXPECT_EQ(c.usb[1].serial, "A9X3");
    // Each value is tried on the same Config, which already holds 1-1.2 and 1-1.3; that is why the
    // first row collides. The node ttyUSB2 is still free, so only the location or serial can be
    // the reason for refusal.
    struct Refused {
        const char *value, *says;
    } refused[] = {
        {"1a86:7523:ttyUSB2,location=1-1.2", "two devices on 1-1.2"},
        {"1a86:7523:ttyUSB2,location=1.2", "bad location"},
        {"1a86:7523:ttyUSB2,location=1-1.", "bad location"},
        {"1a86:7523:ttyUSB2,location=1-1/../x", "bad location"},
        {"1a86:7523:ttyUSB2,serial=a b", "bad serial"},
        {"1a86:7523:ttyUSB2,serial=../x", "bad serial"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.value);
        // Without this, a message left by the previous row could satisfy the search below.
        error.clear();
        EXPECT_FALSE(applyOption(c, "usb", r.value, &error));
        EXPECT_NE(error.find(r.says), std::string::npos) << error;
    }
    // A refused option must leave no half-added device behind.
    EXPECT_EQ(c.usb.size(), 2u);
}

TEST(TestbedOptions, WorkdirAndCleanHome) {
    const char *argv[] = {"vyn-testbed", "--workdir", "/srv/project", "--clean-home", "--", "true"};
    Config c;
    std::string error;
    // The count must match the array, which has no terminating null: six entries, the program name
    // and "--" included. What follows "--" becomes the command.
    ASSERT_TRUE(parseCommandLine(6, const_cast<char **>(argv), c, &error)) << error;
    EXPECT_EQ(c.workdir, "/srv/project");
    EXPECT_TRUE(c.cleanHome);
    EXPECT_EQ(c.command, std::vector<std::string>{"true"});
    Config empty;
    EXPECT_FALSE(applyOption(empty, "workdir", "", &error));
    EXPECT_NE(error.find("--workdir"), std::string::npos);
}
