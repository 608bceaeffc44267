// vyn-discover against a site of 1000 IP terminals played by one
// vyn-terminal-sim process (answering from the 60 addresses 198.51.100.10 to
// .69 on lo, several terminals to an address): the IP search's room doubles
// from 32 until every terminal fits, and --json lists each of the 1000 once,
// with its own address and MAC. The simulator holds an answer back while the
// reply socket is near full: a busy machine may keep vyn-discover from
// reading for longer than a default receive buffer lasts (the
// crowded-network tests of the library show the search holding the bursts).
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "testkit/child_process.h"

using namespace vyn::test;
using namespace std::chrono_literals;

namespace {

TEST(DiscoverCrowd, JsonListsAThousandTerminals) {
    Child sim({VYN_TERMINAL_SIM_PATH, "ip", "--name", "Site", "--count", "1000", "--from",
               "198.51.100.10", "--sources", "60", "--mac", "02:00:00:00:00:00",
               "--hold-while-queued", "150000"});
    std::string ready;
    ASSERT_TRUE(sim.readLine(ready, 30s)) << sim.err();
    ASSERT_EQ(ready, "ready");

    const RunResult r = runCapture({VYN_DISCOVER_PATH, "--json", "ip"}, 120s);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    ASSERT_EQ(doc["schema"], 1);
    ASSERT_TRUE(doc["results"].is_array()) << r.out;
    std::set<std::string> expected, found;
    for (int k = 1; k <= 1000; ++k) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", k >> 8, k & 0xFF);
        expected.insert("Site-" + std::to_string(k) + " 198.51.100." +
                        std::to_string(10 + (k - 1) % 60) + " " + mac);
    }
    for (const auto &t : doc["results"]) {
        EXPECT_EQ(t["transport"], "ip");
        found.insert(t["name"].get<std::string>() + " " + t["address"].get<std::string>() + " " +
                     t["mac"].get<std::string>());
    }
    EXPECT_EQ(doc["results"].size(), 1000u);
    EXPECT_EQ(found, expected);
}

}  // namespace
