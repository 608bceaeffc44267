// vyn-discover names the program that holds a port: a second real process
// (the port holder) holds a terminal's PTY through a UUCP lock file, a flock
// or exclusive mode, and both the doctor and the searches say who, with its
// process id and command, in text and in schema-valid JSON. Lock files go
// only in the sandbox's private /run/lock.
#include <unistd.h>

#include <map>
#include <set>

#include "discover_fixture.h"
#include "port_holder.h"

namespace {

using namespace vyn::test::discover;
using ::testing::HasSubstr;
using ::testing::Not;
using vyn::test::Hold;
using vyn::test::LockFile;
using vyn::test::ptyOfNode;
using vyn::test::RunResult;

constexpr const char *kHolderCommand = "vyn_port_holder";

class DiscoverHolders : public DiscoverE2E {
  protected:
    void SetUp() override {
        DiscoverE2E::SetUp();
        vyn::test::requireLockSandbox();
        // a terminal on every node, so that a port is missing only for its holder
        for (int i = 0; i < 4; ++i) {
            const std::string node = "ttyACM" + std::to_string(i);
            tb_.addUsbSerial({"ffe1", "0001", node});
            setups_.push_back({tb_.masterFd(node), {.name = "Till-" + std::to_string(i)}});
        }
        tb_.addUsbSerial({"ffe1", "0001", "ttyACM4"});  // silent, and free
        startSerial();  // before exclusive mode: the terminals' own opens come first
        lockHolder_ = std::make_unique<vyn::test::PortHolder>(Hold::Process);
        lock_ = std::make_unique<LockFile>("LCK..ttyACM1", LockFile::hdb(lockHolder_->pid()));
        flockHolder_ = std::make_unique<vyn::test::PortHolder>(Hold::Flock, ptyOfNode("ttyACM2"));
        exclusiveHolder_ =
            std::make_unique<vyn::test::PortHolder>(Hold::Exclusive, ptyOfNode("ttyACM3"));
    }

    // node -> the holder's pid and the way it is reported
    std::map<std::string, std::pair<long, std::string>> expected() const {
        return {{"/dev/ttyACM1", {lockHolder_->pid(), "lock file /run/lock/LCK..ttyACM1"}},
                {"/dev/ttyACM2", {flockHolder_->pid(), "flock"}},
                {"/dev/ttyACM3", {exclusiveHolder_->pid(), "exclusive mode"}}};
    }

    std::unique_ptr<vyn::test::PortHolder> lockHolder_, flockHolder_, exclusiveHolder_;
    std::unique_ptr<LockFile> lock_;
};

std::string userName() {
    const passwd *pw = getpwuid(getuid());
    return pw && pw->pw_name ? pw->pw_name : std::to_string(getuid());
}

TEST_F(DiscoverHolders, TheDoctorNamesTheHolderOfEachBusyPort) {
    RunResult r = run({"doctor", "--json"});
    auto doc = json(r);
    std::map<std::string, nlohmann::json> tty;
    for (const auto &f : doc["results"])
        if (f["check"] == "usb-tty") tty[f["subject"]] = f;
    EXPECT_EQ(tty["/dev/ttyACM0"]["verdict"], "listed");
    EXPECT_EQ(tty["/dev/ttyACM4"]["verdict"], "no-answer");
    EXPECT_FALSE(tty["/dev/ttyACM4"].contains("holder"));
    for (const auto &[node, want] : expected()) {
        SCOPED_TRACE(node);
        const auto &f = tty[node];
        EXPECT_EQ(f["verdict"], "busy");
        ASSERT_TRUE(f.contains("holder")) << f;
        EXPECT_EQ(f["holder"]["pid"], want.first);
        EXPECT_EQ(f["holder"]["command"], kHolderCommand);
        EXPECT_EQ(f["holder"]["user"], userName());
        EXPECT_EQ(f["holder"]["how"], want.second);
        EXPECT_THAT(
            f["detail"].get<std::string>(),
            HasSubstr("held by process " + std::to_string(want.first) + " (" + kHolderCommand));
        EXPECT_THAT(f["fix"].get<std::string>(), HasSubstr("stop " + std::string(kHolderCommand)));
    }
    RunResult text = run({"doctor"});
    EXPECT_THAT(text.out,
                HasSubstr("/dev/ttyACM1 (ffe1:0001) is busy: held by process " +
                          std::to_string(lockHolder_->pid()) + " (" + kHolderCommand + ", user " +
                          userName() + ") through its lock file /run/lock/LCK..ttyACM1"));
    EXPECT_THAT(text.out, HasSubstr("in exclusive mode"));
    EXPECT_THAT(text.out, HasSubstr("through a flock"));
}

// The searches: the held ports are said on standard error and in "held",
// the exit code is a search's, and nothing goes into errors.
TEST_F(DiscoverHolders, TheSearchesSayWhoHoldsThePortsTheyDidNotList) {
    RunResult r = run({"usb", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto doc = json(r);
    ASSERT_EQ(doc["results"].size(), 1u) << doc;
    EXPECT_EQ(doc["results"][0]["port"], "ttyACM0");
    EXPECT_TRUE(doc["errors"].empty());
    std::map<std::string, nlohmann::json> held;
    for (const auto &h : doc["held"]) held[h["port"]] = h;
    EXPECT_EQ(held.size(), 3u) << doc["held"];  // not the free, silent ttyACM4
    for (const auto &[node, want] : expected()) {
        SCOPED_TRACE(node);
        const auto &h = held[node];
        EXPECT_EQ(h["transport"], "usb");
        EXPECT_EQ(h["holder"]["pid"], want.first);
        EXPECT_EQ(h["holder"]["command"], kHolderCommand);
        // the search cannot tell exclusive mode from an open without a lock
        EXPECT_EQ(h["holder"]["how"],
                  want.second == "exclusive mode" ? "open descriptor" : want.second);
        EXPECT_THAT(r.err, HasSubstr("vyn-discover: " + h["message"].get<std::string>() + "\n"));
    }
    EXPECT_THAT(r.err, HasSubstr("vyn-discover: usb search: /dev/ttyACM1 was not asked: held by "
                                 "process " +
                                 std::to_string(lockHolder_->pid()) + " (" + kHolderCommand));

    // an RS232 port held by a lock file, in the search of every transport
    LockFile rs232Lock("LCK..ttyS5", LockFile::hdb(lockHolder_->pid()));
    RunResult all = run({"all", "--json"});
    auto allDoc = json(all);
    std::set<std::string> ports;
    for (const auto &h : allDoc["held"]) ports.insert(h["port"].get<std::string>());
    EXPECT_EQ(ports, (std::set<std::string>{"/dev/ttyACM1", "/dev/ttyACM2", "/dev/ttyACM3",
                                            "/dev/ttyS5"}));
    RunResult rs232 = run({"rs232"});
    EXPECT_EQ(rs232.exitCode, 0) << rs232.err;
    EXPECT_THAT(rs232.err, HasSubstr("vyn-discover: rs232 search: /dev/ttyS5 was not asked: held "
                                     "by process " +
                                     std::to_string(lockHolder_->pid())));
    EXPECT_THAT(rs232.err, Not(HasSubstr("ttyACM")));

    // --device: only the ports it names
    auto one = json(run({"usb", "--json", "--device", "ttyACM2"}));
    ASSERT_EQ(one["held"].size(), 1u) << one;
    EXPECT_EQ(one["held"][0]["port"], "/dev/ttyACM2");
}

// Freed, the ports are listed again and nothing is said of holders.
TEST_F(DiscoverHolders, NothingIsReportedOnceTheHoldersAreGone) {
    lock_.reset();
    lockHolder_.reset();
    flockHolder_.reset();
    exclusiveHolder_.reset();
    RunResult r = run({"usb", "--json"});
    auto doc = json(r);
    EXPECT_EQ(doc["results"].size(), 4u) << doc;
    EXPECT_TRUE(doc["held"].empty()) << doc["held"];
    EXPECT_THAT(run({"usb"}).err, Not(HasSubstr("held by")));
}

}  // namespace
