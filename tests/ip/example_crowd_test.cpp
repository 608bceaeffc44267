// The C example of the integration guide (docs/examples/find_terminals.c,
// built against the library) lists every one of 300 simulated terminals on
// one network: its room doubles from 32 until all fit (512). The simulator
// holds an answer back while the reply socket is near full, so that a busy
// machine's late wake-ups of the example cannot lose answers to the default
// buffer (the crowded-network tests show the search holding the bursts).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "testkit/ip_terminal.h"

namespace {

TEST(FindTerminalsExample, ListsThreeHundredTerminals) {
    vyn::test::IpSimOptions o;
    o.spread = std::chrono::milliseconds(3);
    o.holdWhileQueuedBytes = 150000;
    std::set<std::string> expected;
    for (int k = 0; k < 300; ++k) {
        vyn::test::IpTerminal t;
        t.name = "Site-" + std::to_string(k);
        t.source = "198.51.100." + std::to_string(10 + k % 60);
        o.terminals.push_back(t);
        expected.insert(t.name + " " + t.source);
    }
    vyn::test::IpSimulator sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;

    FILE *out = popen(VYN_FIND_TERMINALS " ip", "r");
    ASSERT_NE(out, nullptr);
    std::set<std::string> listed;
    std::string last;
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
        char mark = 0, name[256], address[64];
        if (std::sscanf(line, "%c ip %255s %63s", &mark, name, address) == 3)
            listed.insert(std::string(name) + " " + address);
        last = line;
    }
    const int status = pclose(out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(listed, expected);
    EXPECT_NE(last.find("300 terminal(s)"), std::string::npos) << last;
}

}  // namespace
