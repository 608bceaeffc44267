// The holder finder's parsing and choices, and the doctor's judgement of
// ModemManager and brltty, against fakes of the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <map>
#include <set>

#include "doctor.h"
#include "grabbers.h"
#include "holders.h"

namespace {

using namespace vyn::cli;
using ::testing::HasSubstr;

// Checks how the holder of a serial port is found and worded, and how ModemManager and brltty are
// judged, on fixed text and in-memory fakes instead of the machine's own /proc and udev folders.
// Lock text becomes records, findHolders gathers evidence through a HolderSystem, and
// chooseHolder's ranking settles which piece names the holder. For the grabbers, detectGrabbers
// reads a GrabberFiles into facts, and judgeGrabbers weighs those against the authorized pairs and
// the ttys present. The fakes answer from maps that a test fills before the call.
TEST(ProcLocks, OnlyGrantedFlocksAreRead) {
    // Lines two, five and six survive. The others fall out for their kind (POSIX, OFDLCK), for the
    // arrow that marks a waiter, for a pid that is no number, for a device field without an inode,
    // or for having no fields.
    const std::string text =
        "1: POSIX  ADVISORY  WRITE 812 00:19:1001 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 4242 00:05:87 0 EOF\n"
        "2: -> FLOCK  ADVISORY  WRITE 4243 00:05:87 0 EOF\n"
        "3: OFDLCK ADVISORY  READ  -1 08:01:55 0 EOF\n"
        "4: FLOCK  ADVISORY  WRITE 17 fd:1a:123456789 0 EOF\n"
        "5: FLOCK  ADVISORY  WRITE 0 00:05:88 0 EOF\n"
        "6: FLOCK  ADVISORY  WRITE x 00:05:89 0 EOF\n"
        "7: FLOCK  ADVISORY  WRITE 9 00:05 0 EOF\n"
        "garbage\n";
    auto got = parseProcLocks(text);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].pid, 4242);
    EXPECT_EQ(got[0].major, 0u);
    EXPECT_EQ(got[0].minor, 5u);
    EXPECT_EQ(got[0].inode, 87u);
    // Major and minor are hexadecimal but the inode is decimal: "fd:1a:123456789" gives 0xfd, 0x1a
    // and 123456789.
    EXPECT_EQ(got[1].major, 0xfdu);
    EXPECT_EQ(got[1].minor, 0x1au);
    EXPECT_EQ(got[1].inode, 123456789u);
    EXPECT_EQ(got[2].pid, 0);  // not named in our pid namespace
}

TEST(Holders, TheChoiceAndItsWording) {
    struct Case {
        HolderEvidence e;
        std::optional<std::string> how;  // nullopt: nothing reported
        std::optional<long> pid;
    };
    // The first row has all three kinds of evidence and shows the ranking: lock file (7), then
    // flock (8), then open descriptor (9). A flock pid of 0 still counts as a flock but names
    // nobody. A port known to be exclusive with no opener in sight is reported only if some folder
    // was unreadable; if everything could be read, nobody holds it any more.
    const Case cases[] = {
        {{Known::Nothing, 7, "/run/lock/LCK..ttyS1", 8, {9}, false},
         "lock file /run/lock/LCK..ttyS1",
         7},
        {{Known::Nothing, {}, "", 8, {9}, false}, "flock", 8},
        {{Known::Nothing, {}, "", 0, {}, false}, "flock", {}},
        {{Known::Nothing, {}, "", {}, {9, 10}, false}, "open descriptor", 9},
        {{Known::Exclusive, {}, "", {}, {9}, true}, "exclusive mode", 9},
        {{Known::Exclusive, {}, "", {}, {}, true}, "exclusive mode", {}},
        {{Known::Exclusive, {}, "", {}, {}, false}, {}, {}},
        {{Known::Flock, {}, "", {}, {}, false}, "flock", {}},
        {{Known::Nothing, {}, "", {}, {}, true}, {}, {}},  // a silent port, unreadable folders
    };
    for (const auto &c : cases) {
        auto h = chooseHolder(c.e);
        ASSERT_EQ(h.has_value(), c.how.has_value()) << (c.how ? *c.how : "none");
        // The check above has already required both sides to agree, so rows that expect no holder
        // stop here before the optionals are read.
        if (!h) continue;
        EXPECT_EQ(h->how, *c.how);
        EXPECT_EQ(h->pid, c.pid);
    }
    Holder seen{4242, "minicom", "pos", "lock file /run/lock/LCK..ttyACM1"};
    EXPECT_EQ(describeHolder(seen),
              "process 4242 (minicom, user pos) through its lock file /run/lock/LCK..ttyACM1");
    // Without a command or user the process is called another user's, and its pid appears only if
    // known.
    Holder hidden{4242, "", "", "flock"};
    EXPECT_EQ(describeHolder(hidden), "another user's process (4242) through a flock");
    Holder none{{}, "", "", "exclusive mode"};
    EXPECT_EQ(describeHolder(none), "another user's process in exclusive mode");
    auto j = holderJson(none);
    // Unknown values become null, so a reader of the JSON cannot mistake them for pid 0 or an
    // empty command.
    EXPECT_TRUE(j["pid"].is_null());
    EXPECT_TRUE(j["command"].is_null());
    EXPECT_EQ(heldMessage({"usb", "/dev/ttyACM1", seen}),
              "usb search: /dev/ttyACM1 was not asked: held by process 4242 (minicom, user pos) "
              "through its lock file /run/lock/LCK..ttyACM1");
    // The escape byte in the process name must come out as the four characters \x1b, or a process
    // could send control sequences to the user's terminal through its name. An open descriptor is
    // also worded differently, with "which has it open" at the end.
    Holder opener{9, "cat\x1b[2J", "ann", "open descriptor"};
    EXPECT_EQ(heldMessage({"rs232", "/dev/ttyS0", opener}),
              "rs232 search: /dev/ttyS0 was not listed: held by process 9 (cat\\x1b[2J, user ann), "
              "which has it open");
}

class FakeHolders : public HolderSystem {
  public:
    std::map<std::string, NodeId> nodes;
    // Lock file contents by full path; `locks_` below is the text of /proc/locks instead.
    std::map<std::string, std::string> locks;
    std::set<long> live;
    std::string locks_;
    // The keys are also the process list. A nullopt value stands for a descriptor folder that
    // cannot be read.
    std::map<long, std::optional<std::vector<NodeId>>> fds;
    std::map<long, ProcessFacts> facts;
    std::map<long, long> parents;
    // Counts the scans over the processes, so a test can require one scan for many ports, or none.
    int walks = 0;

    std::optional<NodeId> stat(const std::string &n) override {
        auto it = nodes.find(n);
        return it == nodes.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::string> readLockFile(const std::string &p) override {
        auto it = locks.find(p);
        return it == locks.end() ? std::nullopt : std::optional(it->second);
    }
    bool alive(long pid) override { return live.count(pid) > 0; }
    long self() override { return 100; }
    long parentOf(long pid) override { return parents.count(pid) ? parents[pid] : 0; }
    std::string procLocks() override { return locks_; }
    std::vector<long> processes() override {
        ++walks;
        std::vector<long> out;
        for (const auto &[pid, _] : fds) out.push_back(pid);
        return out;
    }
    // A pid that is not in the map gets a nullopt entry from the lookup and so reads as
    // unreadable.
    std::optional<std::vector<NodeId>> openFiles(long pid) override { return fds[pid]; }
    std::optional<ProcessFacts> process(long pid) override {
        auto it = facts.find(pid);
        return it == facts.end() ? std::nullopt : std::optional(it->second);
    }
};

TEST(Holders, EveryWayOfHoldingIsFoundInOneWalk) {
    FakeHolders sys;
    // The first two values identify the node file and the third the device behind it. Device 0:5
    // is what "00:05" means in the lock text, so a flock is matched by the first two.
    auto node = [](unsigned ino, unsigned minor) {
        return NodeId{makedev(0, 5), ino, makedev(166, minor), true};
    };
    for (unsigned i = 0; i < 6; ++i) sys.nodes["/dev/ttyACM" + std::to_string(i)] = node(80 + i, i);
    sys.locks["/var/lock/LCK..ttyACM0"] = "      4242\n";  // the second folder counts too
    sys.locks["/run/lock/LCK..ttyACM5"] = "       100\n";  // our own: not a holder
    sys.locks["/run/lock/LCK..ttyACM4"] = "        77\n";  // stale
    sys.live = {4242, 100, 55};
    // Inode 81 is /dev/ttyACM1, because the loop above numbers the nodes from 80.
    sys.locks_ = "1: FLOCK  ADVISORY  WRITE 55 00:05:81 0 EOF\n";
    sys.fds[100] = std::vector<NodeId>{node(82, 2)};   // ourselves
    // Inode 999 belongs to no listed node; the match with /dev/ttyACM2 comes from the device
    // number alone.
    sys.fds[200] = std::vector<NodeId>{node(999, 2)};  // the same device through another node
    sys.fds[300] = std::nullopt;                       // another user's
    sys.fds[400] = std::vector<NodeId>{node(83, 3)};   // our parent, holding its terminal's peer
    sys.parents = {{100, 400}, {400, 1}};
    sys.facts[4242] = {"minicom", "pos"};
    sys.facts[200] = {"cat", "ann"};
    sys.facts[400] = {"bash", "ann"};
    // Results are keyed by the spelling that was asked, which is why "ttyACM1" is looked up below
    // without /dev/.
    auto got = findHolders(sys, {{"/dev/ttyACM0", Known::Nothing},
                                 {"ttyACM1", Known::Flock},
                                 {"/dev/ttyACM2", Known::Exclusive},
                                 {"/dev/ttyACM3", Known::Nothing},
                                 {"/dev/ttyACM4", Known::Nothing},
                                 {"/dev/ttyACM5", Known::Exclusive}});
    EXPECT_EQ(sys.walks, 1);
    EXPECT_EQ(got["/dev/ttyACM0"].how, "lock file /var/lock/LCK..ttyACM0");
    EXPECT_EQ(got["/dev/ttyACM0"].command, "minicom");
    EXPECT_EQ(got["ttyACM1"].how, "flock");
    EXPECT_EQ(got["ttyACM1"].pid, 55);
    EXPECT_FALSE(got["ttyACM1"].visible());  // its /proc entry cannot be read
    EXPECT_EQ(got["/dev/ttyACM2"].how, "exclusive mode");
    EXPECT_EQ(got["/dev/ttyACM2"].pid, 200);
    EXPECT_EQ(got["/dev/ttyACM3"].pid, 400);  // only the parent has it: it is the holder
    // Pid 77 from the lock file is not alive and nothing else points to this port. It is counted
    // rather than indexed, since indexing would add an empty entry.
    EXPECT_EQ(got.count("/dev/ttyACM4"), 0u);
    EXPECT_FALSE(got["/dev/ttyACM5"].pid);  // exclusive, nobody visible, a folder unreadable

    // a lock file explains a port without the walk
    FakeHolders quick;
    quick.nodes["/dev/ttyS1"] = node(90, 65);
    // A lock file may hold the pid as raw bytes instead of decimal text: 07 00 00 00 is 7 in
    // little-endian order. The length is passed because the literal contains null bytes.
    quick.locks["/run/lock/LCK..ttyS1"] = std::string("\x07\x00\x00\x00", 4);
    quick.live = {7};
    EXPECT_EQ(findHolders(quick, {{"/dev/ttyS1", Known::Nothing}})["/dev/ttyS1"].pid, 7);
    EXPECT_EQ(quick.walks, 0);
}

class FakeFiles : public GrabberFiles {
  public:
    std::set<std::string> files;
    std::map<std::string, std::vector<std::string>> dirs;
    std::map<std::string, std::string> contents;
    std::map<std::string, std::vector<long>> procs;
    bool exists(const std::string &p) override { return files.count(p) > 0; }
    std::vector<std::string> list(const std::string &d) override { return dirs[d]; }
    std::optional<std::string> read(const std::string &p) override {
        auto it = contents.find(p);
        return it == contents.end() ? std::nullopt : std::optional(it->second);
    }
    std::vector<long> running(const std::string &c) override { return procs[c]; }
};

TEST(Grabbers, BrlttyRulesArePairsInForceAndMaskable) {
    // The commented rule is skipped, 403 is read as 0x0403, and 12345 is dropped because it does
    // not fit 16 bits. The ATTRS pair comes first in the result although it stands after two
    // PRODUCT rules in the text.
    EXPECT_EQ(parseBrlttyPairs("# ENV{PRODUCT}==\"dead/beef/*\"\n"
                               "ENV{PRODUCT}==\"1a86/7523/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\"\n"
                               "ENV{PRODUCT}==\"403/6001/*\", GOTO=\"brltty_usb_run\"\n"
                               "ATTRS{idVendor}==\"0f4e\", ATTRS{idProduct}==\"0100\"\n"
                               "ENV{PRODUCT}==\"12345/1/*\"\n"),
              (std::vector<VidPid>{{0x0f4e, 0x0100}, {0x1a86, 0x7523}, {0x0403, 0x6001}}));
    FakeFiles fs;
    fs.files = {"/bin/brltty", "/usr/lib/systemd/system/ModemManager.service"};
    fs.dirs["/usr/lib/udev/rules.d"] = {"85-brltty.rules", "60-other.rules"};
    fs.dirs["/lib/udev/rules.d"] = {"85-brltty.rules"};  // merged /usr: the same file
    fs.dirs["/etc/udev/rules.d"] = {"90-brltty-hid.rules"};
    fs.contents["/usr/lib/udev/rules.d/85-brltty.rules"] = "ENV{PRODUCT}==\"1a86/7523/*\"\n";
    fs.contents["/etc/udev/rules.d/90-brltty-hid.rules"] = "";
    fs.procs["brltty"] = {31};
    GrabberFacts g = detectGrabbers(fs);
    EXPECT_EQ(g.modemManager.installed, "/usr/lib/systemd/system/ModemManager.service");
    EXPECT_EQ(g.brltty.installed, "/bin/brltty");
    // Two files remain: the copy under /lib counts once, under its /usr/lib path, and
    // 60-other.rules has no brltty in its name. The file in /etc counts although it is empty.
    ASSERT_EQ(g.brltty.rules.size(), 2u);
    EXPECT_EQ(g.brltty.rules[1].path, "/usr/lib/udev/rules.d/85-brltty.rules");

    DoctorFacts f;
    f.grabbers = g;
    f.authorized = {{0x1a86, 0x7523}};
    std::vector<Finding> out;
    judgeGrabbers(f, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[1].problem);
    EXPECT_THAT(out[1].detail, HasSubstr("running (process 31)"));
    EXPECT_THAT(out[1].detail, HasSubstr("1a86:7523"));
    // udev lets a file in /etc/udev/rules.d replace one of the same name under /usr/lib, so a link
    // to /dev/null there switches the rule off.
    EXPECT_THAT(out[1].fix, HasSubstr("sudo ln -s /dev/null /etc/udev/rules.d/85-brltty.rules"));
    f.authorized = {{0xffe1, 0x0001}};
    // Emptied so that out[1] below cannot be the finding of the first run.
    out.clear();
    judgeGrabbers(f, out);
    EXPECT_FALSE(out[1].problem);
    EXPECT_THAT(out[1].detail, HasSubstr("name none of the authorized pairs"));
}

TEST(Grabbers, ModemManagerIsAProblemOnlyForTtysWithoutTheFlag) {
    struct Case {
        std::vector<std::pair<bool, TtyVerdict>> ttys;  // mmIgnore, verdict
        bool rules, problem;
        const char *detailPart;
    };
    // An unflagged tty is a problem even with the rules installed, and a flagged one is none even
    // without them. An unauthorized tty does not count, and with no tty at all the missing rules
    // alone decide.
    const Case cases[] = {
        {{{false, TtyVerdict::Listed}, {true, TtyVerdict::Listed}}, true, true, "/dev/ttyACM0"},
        {{{true, TtyVerdict::Busy}}, false, false, "leaves /dev/ttyACM0 alone"},
        {{{false, TtyVerdict::NotAuthorized}}, true, false, "sets ID_MM_DEVICE_IGNORE=1"},
        {{}, false, true, "when one is plugged in"},
    };
    for (const auto &c : cases) {
        DoctorFacts f;
        f.grabbers.modemManager.running = {812};
        f.rulesInstalled = c.rules;
        int i = 0;
        for (const auto &[ignore, verdict] : c.ttys) {
            TtyFact t;
            t.tty = {"/dev/ttyACM" + std::to_string(i++), "ffe1", "0001", ignore};
            t.verdict = verdict;
            f.usbTtys.push_back(t);
        }
        std::vector<Finding> out;
        judgeGrabbers(f, out);
        EXPECT_EQ(out[0].problem, c.problem) << out[0].detail;
        EXPECT_THAT(out[0].detail, HasSubstr(c.detailPart));
        if (c.problem) {
            EXPECT_THAT(out[0].fix, HasSubstr("ENV{ID_MM_DEVICE_IGNORE}=\"1\""));
        }
    }
}

}  // namespace
