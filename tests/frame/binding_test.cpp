// Hosts that define functions under the names the library exports, linked
// against the built library as real hosts are: the library keeps calling its
// own code (its load hook, its list, its TLV functions).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/files.h"
#include "testkit/ip_terminal.h"
#include "testkit/spawn.h"

namespace {

using vyn::test::readFile;

// A host program run to its end, its standard output collected.
vyn::test::Collected runHost(const std::vector<std::string> &args) {
    return vyn::test::runCollect(args, false);
}

TEST(HostBinding, HostsOwnLoadHookDoesNotReplaceTheLibrarysOwn) {
    std::remove("/tmp/VYNUtilities.txt");
    vyn::test::Collected r = runHost({VYN_HOST_OWN_HOOKS});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, "log=open path=/tmp/VYNUtilities.txt pairs=64 hostcalls=0\n");
    const std::string log = readFile("/tmp/VYNUtilities.txt");
    EXPECT_NE(log.find("\tVYNUtilities: DllMain attached\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tVYNUtilities: DllMain detached\n"), std::string::npos) << log;
    std::size_t added = 0;
    for (std::size_t at = 0; (at = log.find("\tAdd Authorized VID/PID ", at)) != std::string::npos;
         ++at)
        ++added;
    EXPECT_EQ(added, 64u);
}

TEST(HostBinding, HostsOwnTlvFunctionsDoNotReplaceThoseOfTheIpSearch) {
    vyn::test::IpTerminal t;
    t.name = "OWNTLV";
    t.source = "198.51.100.21";
    vyn::test::IpSimOptions o;
    o.terminals = {t};
    vyn::test::IpSimulator sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    vyn::test::Collected r = runHost({VYN_HOST_OWN_TLV, "OWNTLV"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, "result=1 count=1 name=OWNTLV hostcalls=0\n");
}

}  // namespace
