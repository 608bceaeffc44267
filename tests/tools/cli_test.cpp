// The pure parts of vyn-discover beyond the command line and the views: the retry
// under the buffer contract, the merged search, doctor's judgement.
#include "cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "cli_test_terminals.h"
#include "doctor.h"
#include "runner.h"

using namespace vyn::cli;
using ::testing::HasSubstr;
using ::testing::Not;
using vyn::test::ipTerm;
using vyn::test::serialTerm;

namespace {

// ---- the buffer contract, against a fake library ----

class FakeBackend : public Backend {
  public:
    // found[i]: terminals the i-th call finds (the last entry repeats)
    std::vector<int> ipFound{0}, usbFound{0}, rsFound{0};
    // 1 means success. Any other value is returned by `fill` at once, without looking at the
    // counts above.
    int ipCode = 1, usbCode = 1, rsCode = 1;
    std::vector<unsigned> ipSizes, usbSizes, rsSizes;  // the sizes given, per call
    // The buffer sizes that `activated` was offered, one per call.
    std::vector<int> nameNeeds;                        // getActivatedDevice
    // Run at the start of a search, on the thread that makes the call. USB and RS232 share
    // serialHook, so it can run twice in one merged search.
    std::function<void()> ipHook, serialHook;
    std::string storedName = "T1";
    int storedType = 3;
    int activatedCode = 1;

    // Plays one search call for the three transports: 1 with records written, 2 with the needed
    // size in bytes, or the forced code. Rec sets the record size, and `ip` selects the
    // differences between the IP and the serial contract.
    template <class Rec>
    int fill(std::vector<int> &found, std::vector<unsigned> &sizes, int code, bool ip, Rec *d,
             unsigned *size, int *count) {
        // Recorded before anything else, as the length of this list is also the number of the
        // current call.
        sizes.push_back(*size);
        if (code != 1) return code;
        // Call 1 reads entry 0, and calls beyond the list keep reading its last entry. The list
        // must hold at least one entry, or the index would wrap below zero.
        int n = found[std::min(sizes.size(), found.size()) - 1];
        // Whole records only; the division drops a partial one at the end.
        unsigned room = *size / sizeof(Rec);
        // A serial search without a buffer gets the size report even if nothing was found, and so
        // does an IP search without room for a single record.
        if ((ip && room == 0) || static_cast<unsigned>(n) > room || (!ip && !d)) {
            *size = static_cast<unsigned>(n * sizeof(Rec));
            // Only the serial searches report a count along with result 2; for IP the caller has
            // just the size to go by.
            if (!ip) *count = n;
            return 2;
        }
        // Names run from T1 upwards and only the second record is marked activated, so tests can
        // tell the records apart and check the flag in both states.
        for (int i = 0; i < n; ++i) {
            std::snprintf(d[i].Name, sizeof d[i].Name, "T%d", i + 1);
            d[i].Activated = i == 1;
        }
        *count = n;
        return 1;
    }
    int ipSearch(IPDevice_t *d, unsigned int *s, int *c) override {
        if (ipHook) ipHook();
        return fill(ipFound, ipSizes, ipCode, true, d, s, c);
    }
    int usbSearch(SerialDevice_t *d, unsigned int *s, int *c) override {
        if (serialHook) serialHook();
        return fill(usbFound, usbSizes, usbCode, false, d, s, c);
    }
    int rs232Search(SerialDevice_t *d, unsigned int *s, int *c) override {
        if (serialHook) serialHook();
        return fill(rsFound, rsSizes, rsCode, false, d, s, c);
    }
    int activateIp(const IPDevice_t *) override { return 1; }
    int activateUsb(const char *) override { return 1; }
    int activateRs232(const char *) override { return 1; }
    int activated(char *name, unsigned int size, int *type) override {
        nameNeeds.push_back(static_cast<int>(size));
        if (activatedCode != 1) return activatedCode;
        // Equal lengths are refused too, because the terminating null needs a byte: a name of 300
        // characters takes a buffer of at least 301.
        if (storedName.size() >= size) return 2;
        std::memcpy(name, storedName.c_str(), storedName.size() + 1);
        *type = storedType;
        return 1;
    }
    int setLogPath(const char *, int) override { return 1; }
    int authorize(uint16_t, uint16_t) override { return 1; }
};

TEST(Retry, TooSmallRetriesWithTheReportedSize) {
    // The first call offers 8 records, the fake finds 20 and answers 2 with 20 * 284 bytes, and
    // the second call with that size succeeds. 284 is the size of one serial record.
    FakeBackend b;
    b.usbFound = {20};
    SearchOutcome o = runSearch(b, Transport::Usb, {.initialRecords = 8});
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o.terminals.size(), 20u);
    EXPECT_EQ(o.attempts, 2);
    EXPECT_EQ(b.usbSizes, (std::vector<unsigned>{8 * 284, 20 * 284}));
    EXPECT_EQ(o.terminals[19].name, "T20");
    EXPECT_TRUE(o.terminals[1].activated);
    EXPECT_FALSE(o.terminals[0].activated);
}

TEST(Retry, TheIpRoomDoublesFrom32WithAPauseBeforeEachLaterCall) {
    // The IP search finds at most its room + 5, so its report is only a lower
    // bound: 1000 answering terminals are listed on the sixth call, at 1024.
    struct Case {
        // In the failing row each call finds its room plus 5: 37 in 32, 69 in 64, up to 4101 in
        // 4096, where the eighth call is the last. In the row before it the sixth call finds 1000,
        // which fits 1024.
        std::vector<int> found;  // per call
        std::vector<unsigned> rooms;
        bool ok;
    } cases[] = {
        {{0}, {32}, true},
        {{37, 69, 133, 261, 517, 1000}, {32, 64, 128, 256, 512, 1024}, true},
        {{37, 69, 133, 261, 517, 1029, 2053, 4101},
         {32, 64, 128, 256, 512, 1024, 2048, 4096},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rooms.size());
        FakeBackend b;
        b.ipFound = c.found;
        std::vector<std::chrono::milliseconds> pauses;
        RunLimits limits;
        // Replaces the real wait, so the test takes no time and can inspect the pauses.
        limits.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
        SearchOutcome o = runSearch(b, Transport::Ip, limits);
        EXPECT_EQ(o.ok(), c.ok);
        EXPECT_EQ(o.gaveUp, !c.ok);
        if (c.ok) {
            EXPECT_EQ(o.terminals.size(), static_cast<std::size_t>(c.found.back()));
        }
        std::vector<unsigned> rooms;
        // Turns bytes back into records; an IP record takes 296 bytes.
        for (unsigned size : b.ipSizes) rooms.push_back(size / 296);
        EXPECT_EQ(rooms, c.rooms);
        // One pause fewer than calls: six rooms give five pauses of 20 ms, and a single call gives
        // none.
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.rooms.size() - 1,
                                                                 std::chrono::milliseconds(20)));
    }
}

TEST(Retry, MoreTerminalsOnEveryCallAreFollowedUpToTheLimit) {
    FakeBackend endless;
    // Each call finds one more than the room the last report asked for: 9 in 8, 10 in 9, 11 in 10,
    // 12 in 11. This works only while a serial retry takes the reported size as it is; doubling to
    // 16 would make the second call succeed.
    endless.rsFound = {9, 10, 11, 12, 13, 14, 15, 16, 17};
    SearchOutcome g = runSearch(endless, Transport::Rs232, {.initialRecords = 8, .maxAttempts = 4});
    EXPECT_TRUE(g.gaveUp);
    EXPECT_FALSE(g.ok());
    EXPECT_EQ(g.attempts, 4);
    // A search that gave up must not hand out a partial list.
    EXPECT_TRUE(g.terminals.empty());
}

TEST(Retry, AReportThatDoesNotGrowStillDoublesTheRoom) {
    // a library that answers 2 with the size it was given must not loop at that size
    class Stubborn : public FakeBackend {
      public:
        // Leaves the size as it came in, so the report never asks for more than was offered.
        int usbSearch(SerialDevice_t *, unsigned int *s, int *) override {
            usbSizes.push_back(*s);
            return 2;
        }
    } b;
    SearchOutcome o = runSearch(b, Transport::Usb, {.initialRecords = 4, .maxAttempts = 3});
    EXPECT_TRUE(o.gaveUp);
    // 4, 8 and 16 records: the doubling steps in because following the report would offer 4 each
    // time.
    EXPECT_EQ(b.usbSizes, (std::vector<unsigned>{4 * 284, 8 * 284, 16 * 284}));

    // Asks for nearly 4 GiB. The search has to give up on the report itself, without a second
    // call.
    class Huge : public FakeBackend {
      public:
        int usbSearch(SerialDevice_t *, unsigned int *s, int *) override {
            usbSizes.push_back(*s);
            *s = 0xFFFFFFF0u;
            return 2;
        }
    } h;
    SearchOutcome big = runSearch(h, Transport::Usb);
    EXPECT_TRUE(big.gaveUp);
    EXPECT_EQ(h.usbSizes.size(), 1u);  // never allocates what a wild size asks
}

TEST(Retry, ErrorsAndBadCountsAreReported) {
    FakeBackend b;
    // Only result 2 leads to a retry. 7 has to come back unchanged after a single attempt.
    b.ipCode = 7;
    SearchOutcome o = runSearch(b, Transport::Ip);
    EXPECT_EQ(o.code, 7);
    EXPECT_EQ(o.attempts, 1);
    EXPECT_EQ(outcomeExitCode(o), kExitIpSocket);

    // Reports success and 1000 records without having written one. Such a count has to turn the
    // outcome into a failure with no rows instead of being used to read the buffer.
    class Liar : public FakeBackend {
      public:
        int rs232Search(SerialDevice_t *, unsigned int *, int *c) override {
            *c = 1000;
            return 1;
        }
    } l;
    SearchOutcome bad = runSearch(l, Transport::Rs232);
    EXPECT_FALSE(bad.ok());
    EXPECT_TRUE(bad.terminals.empty());
    EXPECT_EQ(outcomeExitCode(bad), kExitInternal);
}

TEST(Retry, NothingFoundIsSuccessWithNoRows) {
    FakeBackend b;
    for (Transport t : {Transport::Ip, Transport::Usb, Transport::Rs232}) {
        SearchOutcome o = runSearch(b, t);
        EXPECT_TRUE(o.ok());
        EXPECT_TRUE(o.terminals.empty());
        EXPECT_EQ(o.attempts, 1);
    }
    EXPECT_GT(b.ipSizes.at(0), 0u);  // size 0 would be result 7
}

TEST(All, IpRunsWhileTheSerialSearchesRun) {
    // the IP search waits until a serial search has started: proves the overlap
    FakeBackend b;
    std::mutex m;
    std::condition_variable cv;
    bool serialStarted = false, ipSawIt = false;
    // Also runs for the RS232 search, where setting the flag a second time changes nothing.
    b.serialHook = [&] {
        std::lock_guard lock(m);
        serialStarted = true;
        cv.notify_all();
    };
    b.ipHook = [&] {
        std::unique_lock lock(m);
        // The predicate covers a serial search that started before this wait. If none starts
        // within 10 seconds the wait returns false, so a sequential merge fails the test instead
        // of hanging it.
        ipSawIt = cv.wait_for(lock, std::chrono::seconds(10), [&] { return serialStarted; });
    };
    b.ipFound = {3};
    b.usbFound = {2};
    b.rsFound = {1};
    std::vector<Transport> done;
    std::mutex dm;
    // The callback may come from the IP thread and the serial one at the same time, hence the lock
    // around the list.
    auto out = runAll(b, {}, [&](Transport t) {
        std::lock_guard lock(dm);
        done.push_back(t);
    });
    EXPECT_TRUE(ipSawIt);
    ASSERT_EQ(out.size(), 3u);
    // The results keep the order IP, USB, RS232 whichever search ends first. The order of the
    // callbacks is not fixed, so only their number is checked.
    EXPECT_EQ(out[0].transport, Transport::Ip);
    EXPECT_EQ(out[1].transport, Transport::Usb);
    EXPECT_EQ(out[2].transport, Transport::Rs232);
    EXPECT_EQ(out[0].terminals.size(), 3u);
    EXPECT_EQ(out[1].terminals.size(), 2u);
    EXPECT_EQ(out[2].terminals.size(), 1u);
    EXPECT_EQ(done.size(), 3u);
    // the USB search ends before the RS232 search starts: never two at once
    EXPECT_EQ(b.usbSizes.size(), 1u);
}

TEST(Activated, NameBufferGrowsOnTooSmall) {
    FakeBackend b;
    b.storedName = std::string(300, 'n');
    b.storedType = 0;
    ActivatedOutcome a = readActivated(b);
    EXPECT_EQ(a.code, 1);
    EXPECT_EQ(a.name, b.storedName);
    EXPECT_EQ(a.type, 0);
    // 300 characters do not fit 248 bytes and the fake answers 2 without naming a size, so the
    // next buffer is 16 times as large, 3968 bytes.
    EXPECT_EQ(b.nameNeeds, (std::vector<int>{248, 248 * 16}));
    FakeBackend none;
    none.activatedCode = 5;
    EXPECT_EQ(readActivated(none).code, 5);
    EXPECT_EQ(typeName(0), "usb");
    EXPECT_EQ(typeName(2), "rs232");
    EXPECT_EQ(typeName(3), "ip");
    // The known types are 0, 2 and 3. A number between them without a name is shown as it is
    // instead of being refused.
    EXPECT_EQ(typeName(1), "type 1");
}

// ---- doctor ----

DoctorFacts healthy() {
    // The baseline for the doctor tests, each of which changes it to bring out one effect. Group
    // 20 appears both among the user's groups and as the owner of the nodes, which is what makes
    // the group check pass.
    DoctorFacts f;
    f.user = "ann";
    f.groups = {1000, 20};
    f.nodes = {{"/dev/ttyS0", 20, "dialout", true}, {"/dev/ttyACM0", 20, "dialout", true}};
    f.broadcastInterfaces = {"eth0"};
    return f;
}

// Returns a reference into the list, so the list must outlive its use; that is why callers keep
// the result of `judge` in a variable. It gives the first match only, which is not enough for
// usb-tty, where each tty has its own finding. A missing check throws and fails the test.
const Finding &find(const std::vector<Finding> &fs, const std::string &check) {
    for (const auto &f : fs)
        if (f.check == check) return f;
    throw std::runtime_error("no finding " + check);
}

TEST(Doctor, HealthyMachineHasNoProblem) {
    auto fs = judge(healthy());
    for (const auto &f : fs) EXPECT_FALSE(f.problem) << f.check << ": " << f.detail;
    EXPECT_THAT(formatFindings(fs), HasSubstr("no problem found"));
    for (const auto &j : findingsJson(fs)) EXPECT_FALSE(j.contains("fix"));
}

TEST(Doctor, EachProblemComesWithItsFix) {
    struct Case {
        std::function<void(DoctorFacts &)> change;
        std::string check, detailPart, fixPart;
    };
    // The first two rows differ in the cause. Without the group the nodes are closed as well and
    // the fix is usermod; with the group but one closed node the fix is the udev rules. The reply
    // port also has two texts: EADDRINUSE means another program holds it, other errors that it
    // cannot be bound.
    const Case cases[] = {
        {[](DoctorFacts &f) {
             f.groups = {1000};
             for (auto &n : f.nodes) n.accessible = false;
         },
         "tty-group", "not in group dialout", "usermod -aG dialout ann"},
        {[](DoctorFacts &f) { f.nodes[1].accessible = false; }, "tty-access", "/dev/ttyACM0",
         "udev rules"},
        {[](DoctorFacts &f) { f.replyPortErrno = EADDRINUSE; }, "reply-port",
         "holds UDP port 65003", "ss -ulpn"},
        {[](DoctorFacts &f) { f.replyPortErrno = EACCES; }, "reply-port", "cannot be bound",
         "firewall"},
        {[](DoctorFacts &f) { f.broadcastInterfaces.clear(); }, "ipv4-broadcast",
         "no IPv4 interface", "brd"},
        {[](DoctorFacts &f) { f.grabbers.modemManager.installed = "/usr/sbin/ModemManager"; },
         "modemmanager", "/usr/sbin/ModemManager", "ID_MM_DEVICE_IGNORE"},
    };
    for (const auto &c : cases) {
        DoctorFacts f = healthy();
        c.change(f);
        auto fs = judge(f);
        const Finding &x = find(fs, c.check);
        EXPECT_TRUE(x.problem) << c.check;
        EXPECT_THAT(x.detail, HasSubstr(c.detailPart));
        EXPECT_THAT(x.fix, HasSubstr(c.fixPart));
        // At least one rather than exactly one, since a single change can upset several checks:
        // the first row affects both the group and the access to the nodes.
        int problems = 0;
        for (const auto &y : fs) problems += y.problem;
        EXPECT_GE(problems, 1);
        EXPECT_THAT(formatFindings(fs), HasSubstr("fix: " + x.fix));
        bool fixInJson = false;
        // The name is compared first for a reason: findings without a problem have no fix key, and
        // reading an absent key of a const JSON object is not allowed.
        for (const auto &j : findingsJson(fs))
            fixInJson = fixInJson || (j["check"] == c.check && j["fix"] == x.fix);
        EXPECT_TRUE(fixInJson);
    }
}

TEST(Doctor, RootNeedsNoGroupButClosedNodesStillCount) {
    DoctorFacts f = healthy();
    f.root = true;
    f.groups = {0};
    // Root passes the group check without being in dialout, but a node that cannot be opened is
    // still reported.
    f.nodes[0].accessible = false;
    auto fs = judge(f);
    EXPECT_FALSE(find(fs, "tty-group").problem);
    EXPECT_TRUE(find(fs, "tty-access").problem);
}

TEST(Doctor, ManyNodesAreSummed) {
    DoctorFacts f = healthy();
    f.groups = {1000};
    f.nodes.clear();
    for (int i = 0; i < 32; ++i)
        f.nodes.push_back({"/dev/ttyS" + std::to_string(i), 20, "dialout", false});
    auto fs = judge(f);
    const Finding &x = find(fs, "tty-access");
    EXPECT_THAT(x.detail, HasSubstr("32 serial node(s)"));
    // The detail names four nodes and counts the rest: 32 - 4 = 28.
    EXPECT_THAT(x.detail, HasSubstr("and 28 more"));
}

// A machine's ttys as the doctor's probe sees them, with what each open and
// ask gives; it records what the doctor did to each node.
class FakeTtyProbe : public TtyProbe {
  public:
    struct Node {
        UsbTty tty;
        // Open descriptors are tracked by this number, so nodes that are open at the same time
        // need different ones.
        int openResult = 3;     // a descriptor, or -errno
        std::string holder{};   // another process holding it
        std::string reply{};    // what it answers to "ATI\r"
        bool lockFile = false;  // a live process's lock file names it
    };
    explicit FakeTtyProbe(std::vector<Node> nodes) : nodes_(std::move(nodes)) {}
    std::vector<UsbTty> usbTtys() override {
        std::vector<UsbTty> out;
        for (const auto &n : nodes_) out.push_back(n.tty);
        return out;
    }
    bool lockFileHolds(const std::string &node) override { return find(node).lockFile; }
    int open(const std::string &node) override {
        opened.push_back(node);
        const Node &n = find(node);
        // A failed open leaves nothing to close and is not tracked.
        if (n.openResult >= 0) fds_[n.openResult] = node;
        return n.openResult;
    }
    std::string holder(const std::string &node, int) override { return find(node).holder; }
    std::string ask(int fd) override {
        // The lookup throws for a descriptor that is not open, so asking a port after closing it
        // fails the test.
        asked.push_back(fds_.at(fd));
        return find(fds_.at(fd)).reply;
    }
    void close(int fd) override {
        closed.push_back(fds_.at(fd));
        fds_.erase(fd);
    }
    std::vector<std::string> opened, asked, closed;
    // Stays false if the doctor leaves a descriptor open on any path.
    bool allClosed() const { return fds_.empty(); }

  private:
    const Node &find(const std::string &node) const {
        for (const auto &n : nodes_)
            if (n.tty.node == node) return n;
        throw std::runtime_error("no node " + node);
    }
    std::vector<Node> nodes_;
    std::map<int, std::string> fds_;
};

TEST(Doctor, EveryUsbTtyGetsAVerdictAndOnlyFreeAuthorizedOnesAreAsked) {
    // The rows are in the order of the verdicts in `want`. ttyACM4 opens but has a holder, so it
    // is busy like ttyACM3, whose open fails with EBUSY. ttyACM6 answers only OK, which carries no
    // name and counts as no answer. ttyACM8 has no pair and therefore cannot be authorized.
    FakeTtyProbe probe({
        {{"/dev/ttyACM0", "04ab", "0c1d"}, 3, "", "\r\nKiosk-1\r\nOK\r\n"},
        {{"/dev/ttyACM1", "1234", "5678"}, 4, "", "\r\nNever\r\nOK\r\n"},
        {{"/dev/ttyACM2", "04ab", "0c1d"}, -EACCES},
        {{"/dev/ttyACM3", "04ab", "0c1d"}, -EBUSY},
        {{"/dev/ttyACM4", "04ab", "0c1d"}, 5, "flock", "\r\nT\r\nOK\r\n"},
        {{"/dev/ttyACM5", "04ab", "0c1d"}, 6, "", ""},
        {{"/dev/ttyACM6", "04ab", "0c1d"}, 7, "", "\r\nOK\r\n"},
        {{"/dev/ttyACM7", "04ab", "0c1d"}, -ENOENT},
        {{"/dev/ttyACM8", "", ""}, 8},
        {{"/dev/ttyACM9", "04ab", "0c1d"}, 9, "", "\r\nT\r\nOK\r\n", true},
    });
    auto facts = assessUsbTtys(probe, {{0x04ab, 0x0c1d}});
    const std::vector<TtyVerdict> want = {TtyVerdict::Listed,        TtyVerdict::NotAuthorized,
                                          TtyVerdict::NoPermission,  TtyVerdict::Busy,
                                          TtyVerdict::Busy,          TtyVerdict::NoAnswer,
                                          TtyVerdict::NoAnswer,      TtyVerdict::CannotOpen,
                                          TtyVerdict::NotAuthorized, TtyVerdict::Busy};
    ASSERT_EQ(facts.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(facts[i].verdict, want[i]) << facts[i].tty.node;
    EXPECT_EQ(facts[0].name, "Kiosk-1");
    EXPECT_EQ(facts[4].held, "flock");
    EXPECT_EQ(facts[9].held, "lock file");
    // unauthorized pairs are never opened, nor one a lock file holds; a held
    // port is never asked
    EXPECT_THAT(probe.opened, Not(::testing::Contains("/dev/ttyACM1")));
    EXPECT_THAT(probe.opened, Not(::testing::Contains("/dev/ttyACM9")));
    EXPECT_THAT(probe.opened, Not(::testing::Contains("/dev/ttyACM8")));
    // ttyACM4 is absent although it was opened: its holder is found between opening and asking, so
    // the other program's port gets no bytes.
    EXPECT_EQ(probe.asked,
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM5", "/dev/ttyACM6"}));
    EXPECT_TRUE(probe.allClosed());

    DoctorFacts f = healthy();
    f.usbTtys = facts;
    auto fs = judge(f);
    struct Want {
        const char *subject, *verdict;
        bool problem;
        const char *fixPart;
    };
    const Want wants[] = {
        {"/dev/ttyACM0", "listed", false, ""},
        {"/dev/ttyACM1", "not-authorized", true, "--authorize 1234:5678"},
        {"/dev/ttyACM2", "no-permission", true, "udev rules"},
        {"/dev/ttyACM3", "busy", true, "fuser -v /dev/ttyACM3"},
        {"/dev/ttyACM4", "busy", true, "stop the program"},
        {"/dev/ttyACM5", "no-answer", true, "switched on"},
        {"/dev/ttyACM7", "cannot-open", true, "reconnect"},
    };
    auto json = findingsJson(fs);
    for (const auto &w : wants) {
        bool seen = false;
        for (const auto &x : fs) {
            // Each tty has a finding under the same check name, so the subject has to pick the
            // right one.
            if (x.check != "usb-tty" || x.subject != w.subject) continue;
            seen = true;
            EXPECT_EQ(x.verdict, w.verdict) << w.subject;
            EXPECT_EQ(x.problem, w.problem) << w.subject;
            EXPECT_THAT(x.fix, HasSubstr(w.fixPart)) << w.subject;
        }
        EXPECT_TRUE(seen) << w.subject;
        bool inJson = false;
        // Findings of other checks may have no subject, hence the default; the verdict is read
        // only once the subject has matched.
        for (const auto &j : json)
            inJson = inJson || (j.value("subject", "") == w.subject && j["verdict"] == w.verdict);
        EXPECT_TRUE(inJson) << w.subject;
    }
    EXPECT_THAT(formatFindings(fs),
                HasSubstr("PROBLEM  usb-tty: /dev/ttyACM3 (04ab:0c1d) is busy"));
    // the rules file is missing where USB terminals need it
    EXPECT_TRUE(find(fs, "udev-rules").problem);
}

TEST(Doctor, ReplyNameIsReadAsTheSearchReadsIt) {
    EXPECT_EQ(replyName("\r\nT1\r\nOK\r\n"), "T1");
    EXPECT_EQ(replyName("\r\nOK\r\n"), "");
    // The literal contains a null byte, so its length is given: nine characters and the closing
    // null make 10. The name ends at the inner null.
    EXPECT_EQ(replyName(std::string("\r\nA\0B\r\nOK", 10)), "A");
    // Text without a line end or an OK is taken whole as the name.
    EXPECT_EQ(replyName("garbage"), "garbage");
}

TEST(Doctor, DefaultLogVerdicts) {
    struct Case {
        std::function<void(LogFact &)> set;
        bool problem;
        const char *detailPart;
    };
    // The environment variable outranks the state of the default file: a foreign file is a problem
    // on its own but not once the variable names another path. A variable that is set but empty,
    // or that holds 256 characters, is not a problem either; the detail just says so.
    const Case cases[] = {
        {[](LogFact &l) { l.kind = LogFact::Absent; }, false, "absent"},
        {[](LogFact &l) { l.kind = LogFact::Own; }, false, "is yours"},
        {[](LogFact &l) {
             l.kind = LogFact::Foreign;
             l.ownerName = "bob";
         },
         true, "belongs to bob: the library's log stays off"},
        {[](LogFact &l) { l.kind = LogFact::NotAFile; }, true, "not a regular file"},
        {[](LogFact &l) {
             l.kind = LogFact::Foreign;
             l.envSet = true;
             l.envValue = "/home/ann/vyn.log";
         },
         false, "logs to /home/ann/vyn.log"},
        {[](LogFact &l) { l.envSet = true; }, false, "empty: the library's log is off"},
        {[](LogFact &l) {
             l.envSet = true;
             l.envValue.assign(256, 'a');
         },
         false, "longer than 255 characters"},
    };
    for (const auto &c : cases) {
        DoctorFacts f = healthy();
        LogFact l;
        c.set(l);
        f.log = l;
        const auto findings = judge(f);
        const Finding &x = find(findings, "log");
        EXPECT_EQ(x.problem, c.problem) << c.detailPart;
        EXPECT_THAT(x.detail, HasSubstr(c.detailPart));
        if (c.problem) {
            EXPECT_THAT(x.fix, HasSubstr("VYN_LOG_FILE"));
        }
    }
}

TEST(Doctor, FirewallFromTheNftRuleset) {
    auto chain = [](const std::string &policy) {
        return R"({"chain": {"family": "inet", "table": "filter", "name": "input", "type": "filter",
                   "hook": "input", "prio": 0, "policy": ")" +
               policy + R"("}})";
    };
    // `right` is pasted in as raw JSON, so one helper builds a single port, a set or a range. The
    // verdict becomes a key with a null value.
    auto rule = [](const std::string &right, const std::string &verdict,
                   const std::string &proto = "udp") {
        return R"({"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [
                   {"match": {"op": "==", "left": {"payload": {"protocol": ")" +
               proto + R"(", "field": "dport"}}, "right": )" + right + R"(}}, {")" + verdict +
               R"(": null}]}})";
    };
    // The metainfo entry always comes first, so each further item can be added with a leading
    // comma and an empty list still gives valid JSON.
    auto ruleset = [](std::vector<std::string> items) {
        std::string s = R"({"nftables": [{"metainfo": {"json_schema_version": 1}})";
        for (const auto &i : items) s += ", " + i;
        return s + "]}";
    };
    struct Case {
        std::string json;
        bool drops;
    };
    // A drop policy blocks the replies unless a rule accepts UDP 65003, and under an accept policy
    // only a rule that covers the port does. The range 65000 to 65010 covers it; 1 to 1024, port
    // 65004 and a TCP rule do not.
    const Case cases[] = {
        {ruleset({}), false},
        {ruleset({chain("accept")}), false},
        {ruleset({chain("drop")}), true},
        {ruleset({chain("drop"), rule("65003", "accept")}), false},
        {ruleset({chain("accept"), rule("65003", "drop")}), true},
        {ruleset({chain("accept"), rule("65003", "reject")}), true},
        {ruleset({chain("accept"), rule(R"({"set": [53, 65003]})", "drop")}), true},
        {ruleset({chain("accept"), rule(R"({"range": [65000, 65010]})", "drop")}), true},
        {ruleset({chain("accept"), rule(R"({"range": [1, 1024]})", "drop")}), false},
        {ruleset({chain("accept"), rule("65003", "drop", "tcp")}), false},
        {ruleset({chain("accept"), rule("65004", "drop")}), false},
    };
    for (const auto &c : cases) {
        FirewallFact w = parseNftRuleset(c.json);
        EXPECT_EQ(w.kind, FirewallFact::Read) << c.json;
        EXPECT_EQ(w.drops, c.drops) << c.json;
        DoctorFacts f = healthy();
        f.firewall = w;
        const auto findings = judge(f);
        const Finding &x = find(findings, "firewall");
        EXPECT_EQ(x.problem, c.drops) << c.json;
        if (c.drops) {
            // nft's insert puts the rule at the head of the chain, so it is reached before the
            // rule that drops the port.
            EXPECT_THAT(x.fix,
                        HasSubstr("nft insert rule inet filter input udp dport 65003 accept"));
        }
    }
    // Unreadable output must be told apart from a ruleset that was read and drops nothing.
    EXPECT_EQ(parseNftRuleset("not json").kind, FirewallFact::Failed);
    DoctorFacts f = healthy();
    f.firewall = FirewallFact{};
    f.firewall->kind = FirewallFact::NeedsRoot;
    // The list made by `judge` is a temporary here, which works because the detail is used within
    // the same expression.
    EXPECT_THAT(find(judge(f), "firewall").detail, HasSubstr("cannot tell (needs root)"));
}

}  // namespace
