// The pure parts of vyn-discover: arguments, result codes, output, the retry
// under the buffer contract, the merged search, doctor's judgement, watch's diff.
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

#include "doctor.h"
#include "runner.h"
#include "watch.h"

using namespace vyn::cli;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

ParseResult parse(std::vector<std::string> args) {
    std::vector<const char *> argv{"vyn-discover"};
    for (const auto &a : args) argv.push_back(a.c_str());
    return parseArguments(static_cast<int>(argv.size()), argv.data());
}

// ---- arguments ----

struct ArgCase {
    std::vector<std::string> args;
    int exitCode;  // kExitOk and options set, or the exit without running
    Command command = Command::All;
    std::string errPart = "";  // part of the message on stderr
};

class Arguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(Arguments, ParseToCommandOrExit) {
    const ArgCase &c = GetParam();
    ParseResult r = parse(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.exitCode == kExitOk && c.errPart.empty()) {
        ASSERT_TRUE(r.options.has_value()) << r.err;
        EXPECT_EQ(r.options->command, c.command);
    } else {
        EXPECT_FALSE(r.options.has_value());
        EXPECT_THAT(r.err + r.out, HasSubstr(c.errPart));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    ::testing::Values(
        ArgCase{{"ip"}, kExitOk, Command::Ip}, ArgCase{{"usb"}, kExitOk, Command::Usb},
        ArgCase{{"rs232"}, kExitOk, Command::Rs232}, ArgCase{{"all"}, kExitOk, Command::All},
        ArgCase{{"activated"}, kExitOk, Command::Activated},
        ArgCase{{"doctor"}, kExitOk, Command::Doctor}, ArgCase{{"watch"}, kExitOk, Command::Watch},
        ArgCase{{"all", "--json"}, kExitOk, Command::All},
        ArgCase{{"--json", "--authorize", "04ab:0c1d", "usb"}, kExitOk, Command::Usb},
        ArgCase{{"activate", "usb", "ttyACM0"}, kExitOk, Command::ActivateUsb},
        ArgCase{{"activate", "rs232", "/dev/ttyS3"}, kExitOk, Command::ActivateRs232},
        ArgCase{
            {"activate", "ip", "--ip", "10.0.0.5", "--mac", "00:11:22:33:44:55", "--name", "T1"},
            kExitOk,
            Command::ActivateIp},
        ArgCase{{"watch", "--interval", "0.5"}, kExitOk, Command::Watch},
        // --help prints and exits 0 without running
        ArgCase{{"--help"}, kExitOk, Command::All, "Usage"},
        ArgCase{{}, kExitUsage, Command::All, "a command is required: ip,"},
        ArgCase{{"bogus"}, kExitUsage, Command::All, "bogus"},
        ArgCase{{"ip", "usb"}, kExitUsage, Command::All, "usb"},
        ArgCase{{"activate"}, kExitUsage, Command::All, "activate needs"},
        ArgCase{{"activate", "usb"}, kExitUsage, Command::All, "PORT"},
        ArgCase{
            {"activate", "rs232", "/dev/../etc/passwd"}, kExitUsage, Command::All, "leaves /dev"},
        ArgCase{{"activate", "usb", "/home/x"}, kExitUsage, Command::All, "not under /dev"},
        ArgCase{{"activate", "ip", "--ip", "10.0.0.5", "--mac", "00:11:22:33:44:55"},
                kExitUsage,
                Command::All,
                "--name"},
        ArgCase{
            {"activate", "ip", "--ip", "10.0.0.256", "--mac", "00:11:22:33:44:55", "--name", "T"},
            kExitUsage,
            Command::All,
            "not an IPv4 address"},
        ArgCase{{"activate", "ip", "--ip", "10.0.0.5", "--mac", "0011:22:33:44:55", "--name", "T"},
                kExitUsage,
                Command::All,
                "not a MAC address"},
        ArgCase{
            {"activate", "ip", "--ip", "10.0.0.5", "--mac", "00:11:22:33:44:55", "--name", "a;b"},
            kExitUsage,
            Command::All,
            "';'"},
        ArgCase{{"activate", "ip", "--ip", "10.0.0.5", "--mac", "00:11:22:33:44:55", "--name", "T",
                 "--ssl", "2"},
                kExitUsage,
                Command::All,
                "ssl"},
        ArgCase{{"--authorize", "xyz", "usb"}, kExitUsage, Command::All, "VID:PID"},
        ArgCase{{"--authorize", "12345:1", "usb"}, kExitUsage, Command::All, "VID:PID"},
        ArgCase{{"--log", std::string(256, 'a'), "ip"}, kExitUsage, Command::All, "255"},
        ArgCase{{"watch", "--interval", "0"}, kExitUsage, Command::All, "interval"},
        ArgCase{{"watch", "--interval", "abc"},
                kExitUsage,
                Command::All,
                "--interval: 'abc' is not a number of seconds from 0.1 to 3600"},
        ArgCase{{"pairs"}, kExitOk, Command::Pairs},
        ArgCase{{"--device", "04ab:0c1d", "usb"}, kExitOk, Command::Usb},
        ArgCase{{"--device", "/dev/ttyS3", "rs232"}, kExitOk, Command::Rs232},
        ArgCase{{"--device", "04ab:xyz", "usb"}, kExitUsage, Command::All, "--device"},
        ArgCase{{"--device", ":", "usb"}, kExitUsage, Command::All, "--device"},
        ArgCase{{"ip", "--bogus"}, kExitUsage, Command::All, "--bogus"},
        // --version answers from the parser, before anything else
        ArgCase{{"--version"}, kExitOk, Command::All, "vyn-discover " VYN_TOOL_VERSION "\n"},
        ArgCase{{"ip", "--version"}, kExitOk, Command::All, "vyn-discover " VYN_TOOL_VERSION}));

// Every message of the parser and of the checks after it carries the tool's
// name, and with --json the same error is an envelope on standard output.
TEST(Arguments, UsageErrorsArePrefixedAndInTheEnvelopeWithJson) {
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"bogus"},
        {"activate"},
        {"ip", "--bogus"},
        {"watch", "--interval", "abc"},
        {"activate", "ip", "--ip", "10.0.0.5"},
        {"activate", "usb", "/dev/../x"},
        {"--authorize", "x", "usb"},
    };
    for (auto args : lines) {
        ParseResult plain = parse(args);
        EXPECT_EQ(plain.exitCode, kExitUsage);
        EXPECT_EQ(plain.err.rfind("vyn-discover: ", 0), 0u) << plain.err;
        EXPECT_EQ(plain.out, "");
        args.push_back("--json");
        ParseResult j = parse(args);
        EXPECT_EQ(j.exitCode, kExitUsage);
        auto doc = nlohmann::json::parse(j.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << j.out;
        EXPECT_EQ(doc["schema"], 1);
        EXPECT_EQ(doc["results"], nlohmann::json::array());
        ASSERT_EQ(doc["errors"].size(), 1u);
        EXPECT_EQ(doc["errors"][0]["source"], "usage");
        EXPECT_EQ(doc["errors"][0]["exit"], kExitUsage);
        EXPECT_TRUE(doc["errors"][0]["code"].is_null());
        // the same sentence as on standard error, without the prefix
        EXPECT_NE(plain.err.find(doc["errors"][0]["message"].get<std::string>()),
                  std::string::npos);
    }
    EXPECT_EQ(nlohmann::json::parse(parse({"activate", "ip", "--json"}).out)["command"],
              "activate ip");
    EXPECT_TRUE(nlohmann::json::parse(parse({"bogus", "--json"}).out)["command"].is_null());
}

TEST(Arguments, DeviceFilterMatchesLikeLsusb) {
    Terminal usb;
    usb.transport = Transport::Usb;
    usb.address = "ttyACM0";
    usb.alias = "posterm";
    usb.vendor = "04ab";
    usb.product = "0c1d";
    Terminal rs;
    rs.transport = Transport::Rs232;
    rs.address = "/dev/ttyS3";
    Terminal ip;
    ip.address = "198.51.100.10";
    struct Case {
        const char *filter;
        bool usb, rs, ip;
    };
    const Case cases[] = {
        {"04ab:0c1d", true, false, false},     {"0x04AB:0x0C1D", true, false, false},
        {"04ab:", true, false, false},         {":0c1d", true, false, false},
        {"04ab:0001", false, false, false},    {"ttyACM0", true, false, false},
        {"/dev/ttyACM0", true, false, false},  {"posterm", true, false, false},
        {"ttyS3", false, true, false},         {"/dev/ttyS3", false, true, false},
        {"198.51.100.10", false, false, true},
    };
    for (const auto &c : cases) {
        auto f = parseDeviceFilter(c.filter);
        ASSERT_TRUE(f) << c.filter;
        EXPECT_EQ(f->matches(usb), c.usb) << c.filter;
        EXPECT_EQ(f->matches(rs), c.rs) << c.filter;
        EXPECT_EQ(f->matches(ip), c.ip) << c.filter;
    }
    // a pair filter never matches a USB terminal whose pair udev did not give
    usb.vendor.clear();
    EXPECT_FALSE(parseDeviceFilter("04ab:")->matches(usb));
}

TEST(Arguments, ValuesReachTheOptions) {
    ParseResult r = parse({"--authorize", "04AB:0c1d", "--authorize", "0x1:0x2", "--log",
                           "/var/log/x.txt", "activate", "ip", "--ip", "198.51.100.10", "--mac",
                           "02-00-5E-00-00-0A", "--name", "Lobby 1", "--ssl", "1", "--json"});
    ASSERT_TRUE(r.options) << r.err;
    const Options &o = *r.options;
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.authorize, (std::vector<VidPid>{{0x04ab, 0x0c1d}, {1, 2}}));
    EXPECT_EQ(o.logFile, "/var/log/x.txt");
    EXPECT_EQ(o.ip, "198.51.100.10");
    EXPECT_EQ(o.mac, "02:00:5e:00:00:0a");  // the library's own form
    EXPECT_EQ(o.name, "Lobby 1");
    EXPECT_EQ(o.ssl, 1);

    ParseResult p = parse({"activate", "rs232", "/dev/ttyS3"});
    ASSERT_TRUE(p.options);
    EXPECT_EQ(p.options->port, "ttyS3");  // the library takes the name without /dev/
    EXPECT_FALSE(p.options->json);
    EXPECT_TRUE(p.options->authorize.empty());
}

struct PortCase {
    const char *in;
    const char *out;  // nullptr: refused
};

TEST(Arguments, PortNames) {
    const PortCase cases[] = {
        {"ttyS3", "ttyS3"},
        {"/dev/ttyS3", "ttyS3"},
        {"//dev//ttyS3", "ttyS3"},
        {"dev/ttyACM0", "ttyACM0"},
        {"posterm", "posterm"},
        {"/dev/serial/x", "serial/x"},
        {"/dev/", nullptr},
        {"", nullptr},
        {"/dev/..", nullptr},
        {"../etc/passwd", nullptr},
        {"/etc/passwd", nullptr},
        {"tty\nS3", nullptr},
        {"serial/by-id/usb-Vendor_Terminal-if00", "serial/by-id/usb-Vendor_Terminal-if00"},
    };
    for (const auto &c : cases) {
        std::string why;
        auto p = normalizePort(c.in, why);
        if (c.out) {
            ASSERT_TRUE(p.has_value()) << c.in << ": " << why;
            EXPECT_EQ(*p, c.out) << c.in;
        } else {
            EXPECT_FALSE(p.has_value()) << c.in << " gave " << p.value_or("");
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST(Arguments, PortNameLength) {
    std::string why;
    EXPECT_TRUE(normalizePort(std::string(kMaxPortName, 'p'), why).has_value());
    EXPECT_FALSE(normalizePort(std::string(kMaxPortName + 1, 'p'), why).has_value());
    EXPECT_TRUE(normalizePort("/dev/" + std::string(kMaxPortName, 'p'), why).has_value());
}

TEST(Arguments, VidPidForms) {
    EXPECT_EQ(parseVidPid("ffe1:0001"), (VidPid{0xffe1, 0x0001}));
    EXPECT_EQ(parseVidPid("0xFFE1:0X1"), (VidPid{0xffe1, 0x0001}));
    for (const char *bad :
         {"", ":", "ffe1", "ffe1:", ":1", "fffff:1", "g:1", "1:2:3", "0x:1", "-1:2"})
        EXPECT_FALSE(parseVidPid(bad).has_value()) << bad;
}

TEST(Arguments, TerminalNames) {
    std::string why;
    EXPECT_TRUE(checkTerminalName(std::string(247, 'n'), why));
    EXPECT_FALSE(checkTerminalName(std::string(248, 'n'), why));
    EXPECT_FALSE(checkTerminalName("", why));
    EXPECT_FALSE(checkTerminalName("a\nb", why));
    EXPECT_TRUE(checkTerminalName("Caf\xc3\xa9 = 1", why));  // '=' reads back fine
}

// ---- result codes ----

struct CodeCase {
    Operation op;
    int code;
    int exit;
    const char *messagePart;
};

TEST(ResultCodes, MessagesAndExitCodes) {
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
        EXPECT_EQ(exitCodeFor(c.op, c.code), c.exit) << static_cast<int>(c.op) << "/" << c.code;
        EXPECT_THAT(resultMessage(c.op, c.code), HasSubstr(c.messagePart));
    }
}

TEST(ResultCodes, FirstFailureDecidesForAll) {
    SearchOutcome ip{Transport::Ip, 1, {}}, usb{Transport::Usb, 0, {}}, rs{Transport::Rs232, 8, {}};
    EXPECT_EQ(combinedExitCode({ip, usb, rs}), kExitNoUdev);
    EXPECT_EQ(combinedExitCode({ip, rs}), kExitResources);
    EXPECT_EQ(combinedExitCode({ip}), kExitOk);
    SearchOutcome gaveUp{Transport::Ip, 2, {}};
    gaveUp.gaveUp = true;
    EXPECT_EQ(combinedExitCode({gaveUp, usb}), kExitInternal);
}

// ---- output ----

Terminal ipTerm(std::string name, std::string addr, bool act = false) {
    Terminal t;
    t.transport = Transport::Ip;
    t.name = std::move(name);
    t.address = std::move(addr);
    t.mac = "02:00:5e:00:00:0a";
    t.activated = act;
    return t;
}

Terminal serialTerm(Transport tr, std::string name, std::string port, std::string alias = "",
                    bool act = false) {
    Terminal t;
    t.transport = tr;
    t.name = std::move(name);
    t.address = std::move(port);
    t.alias = std::move(alias);
    t.activated = act;
    return t;
}

TEST(Output, TableAlignsColumnsAndMarksTheActivated) {
    std::string table =
        formatTable({ipTerm("Lobby", "198.51.100.10"),
                     serialTerm(Transport::Usb, "Kiosk-USB-1", "ttyACM0", "posterm"),
                     serialTerm(Transport::Rs232, "Till", "/dev/ttyS4", "", true)});
    EXPECT_EQ(table,
              "  TYPE   NAME         PORT/ADDRESS   ALIAS/MAC\n"
              "  ip     Lobby        198.51.100.10  02:00:5e:00:00:0a\n"
              "  usb    Kiosk-USB-1  ttyACM0        posterm\n"
              "* rs232  Till         /dev/ttyS4\n"
              "3 terminals; * = activated\n");
    EXPECT_EQ(formatTable({}), "no terminal found\n");
    EXPECT_EQ(formatTable({ipTerm("A", "1.2.3.4")}).substr(0, 2), "  ");
}

TEST(Output, WideCharactersKeepTheColumns) {
    std::string table = formatTable({ipTerm("Caf\xc3\xa9", "1.2.3.4"), ipTerm("Cafe", "1.2.3.5")});
    auto l1 = table.find("1.2.3.4"), l2 = table.find("1.2.3.5");
    auto col = [&](std::size_t at) {
        auto lineStart = table.rfind('\n', at) + 1;
        return displayWidth(table.substr(lineStart, at - lineStart));
    };
    EXPECT_EQ(col(l1), col(l2));
}

TEST(Output, ControlCharactersInNamesAreEscaped) {
    EXPECT_EQ(printable("T1"), "T1");
    EXPECT_EQ(printable("a\x1b[2Jb"), "a\\x1b[2Jb");
    EXPECT_EQ(printable("a\r\n\x7f"), "a\\x0d\\x0a\\x7f");
    EXPECT_EQ(printable("\xc2\x9b"), "\\xc2\\x9b");  // C1 CSI
    EXPECT_EQ(printable("\xff\xfe"), "\\xff\\xfe");  // not UTF-8
    EXPECT_EQ(printable("\xc3\xa9"), "\xc3\xa9");
    EXPECT_EQ(printable("a\\b"), "a\\\\b");
    EXPECT_EQ(printable(std::string("a\0b", 3)), "a\\x00b");
    std::string table = formatTable({ipTerm("evil\x1b]0;x\x07", "1.2.3.4")});
    EXPECT_EQ(table.find('\x1b'), std::string::npos);
}

TEST(Output, JsonCarriesEveryFieldAndErrors) {
    Terminal ip = ipTerm("Lobby", "198.51.100.10", true);
    ip.useSsl = 1;
    SearchOutcome a{Transport::Ip, 1, {ip}};
    SearchOutcome b{Transport::Usb, 1, {serialTerm(Transport::Usb, "K", "ttyACM0", "posterm")}};
    SearchOutcome c{Transport::Rs232, 8, {}};
    auto j = searchJson("all", {a, b, c});
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["command"], "all");
    ASSERT_EQ(j["results"].size(), 2u);
    EXPECT_EQ(j["results"][0], nlohmann::json({{"transport", "ip"},
                                               {"name", "Lobby"},
                                               {"address", "198.51.100.10"},
                                               {"mac", "02:00:5e:00:00:0a"},
                                               {"useSsl", 1},
                                               {"activated", true}}));
    EXPECT_EQ(j["results"][1], nlohmann::json({{"transport", "usb"},
                                               {"name", "K"},
                                               {"port", "ttyACM0"},
                                               {"alias", "posterm"},
                                               {"activated", false}}));
    ASSERT_EQ(j["errors"].size(), 1u);
    EXPECT_EQ(j["errors"][0]["source"], "rs232");
    EXPECT_EQ(j["errors"][0]["code"], 8);
    EXPECT_EQ(j["errors"][0]["exit"], kExitResources);
    // a name that is not UTF-8 still gives valid JSON
    std::string dumped = dumpJson(toJson(ipTerm("\xff\xfeT", "1.2.3.4")));
    EXPECT_FALSE(nlohmann::json::parse(dumped, nullptr, false).is_discarded());
}

TEST(Output, RecordFieldsWithoutNulStayInTheirField) {
    SerialDevice_t r;
    std::memset(&r, 'x', sizeof r);
    r.Activated = 1;
    Terminal t = fromRecord(r, Transport::Usb);
    EXPECT_EQ(t.address, std::string(16, 'x'));
    EXPECT_EQ(t.name, std::string(248, 'x'));
    EXPECT_EQ(t.alias, std::string(16, 'x'));
    EXPECT_TRUE(t.activated);
    IPDevice_t i{};
    std::strcpy(i.AddrIP, "10.0.0.5");
    std::strcpy(i.Name, "T1");
    i.UseSsl = 7;
    i.Activated = 0;
    Terminal ti = fromRecord(i);
    EXPECT_EQ(ti.address, "10.0.0.5");
    EXPECT_EQ(ti.useSsl, 7);
    EXPECT_FALSE(ti.activated);
}

// ---- the buffer contract, against a fake library ----

class FakeBackend : public Backend {
  public:
    // found[i]: terminals the i-th call finds (the last entry repeats)
    std::vector<int> ipFound{0}, usbFound{0}, rsFound{0};
    int ipCode = 1, usbCode = 1, rsCode = 1;
    std::vector<unsigned> ipSizes, usbSizes, rsSizes;  // the sizes given, per call
    std::vector<int> nameNeeds;                        // getActivatedDevice
    std::function<void()> ipHook, serialHook;
    std::string storedName = "T1";
    int storedType = 3;
    int activatedCode = 1;

    template <class Rec>
    int fill(std::vector<int> &found, std::vector<unsigned> &sizes, int code, bool ip, Rec *d,
             unsigned *size, int *count) {
        sizes.push_back(*size);
        if (code != 1) return code;
        int n = found[std::min(sizes.size(), found.size()) - 1];
        unsigned room = *size / sizeof(Rec);
        if ((ip && room == 0) || static_cast<unsigned>(n) > room || (!ip && !d)) {
            *size = static_cast<unsigned>(n * sizeof(Rec));
            if (!ip) *count = n;
            return 2;
        }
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
        if (storedName.size() >= size) return 2;
        std::memcpy(name, storedName.c_str(), storedName.size() + 1);
        *type = storedType;
        return 1;
    }
    int setLogPath(const char *, int) override { return 1; }
    int authorize(uint16_t, uint16_t) override { return 1; }
};

TEST(Retry, TooSmallRetriesWithTheReportedSize) {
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
        limits.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
        SearchOutcome o = runSearch(b, Transport::Ip, limits);
        EXPECT_EQ(o.ok(), c.ok);
        EXPECT_EQ(o.gaveUp, !c.ok);
        if (c.ok) {
            EXPECT_EQ(o.terminals.size(), static_cast<std::size_t>(c.found.back()));
        }
        std::vector<unsigned> rooms;
        for (unsigned size : b.ipSizes) rooms.push_back(size / 296);
        EXPECT_EQ(rooms, c.rooms);
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.rooms.size() - 1,
                                                                 std::chrono::milliseconds(20)));
    }
}

TEST(Retry, MoreTerminalsOnEveryCallAreFollowedUpToTheLimit) {
    FakeBackend endless;
    endless.rsFound = {9, 10, 11, 12, 13, 14, 15, 16, 17};
    SearchOutcome g = runSearch(endless, Transport::Rs232, {.initialRecords = 8, .maxAttempts = 4});
    EXPECT_TRUE(g.gaveUp);
    EXPECT_FALSE(g.ok());
    EXPECT_EQ(g.attempts, 4);
    EXPECT_TRUE(g.terminals.empty());
}

TEST(Retry, AReportThatDoesNotGrowStillDoublesTheRoom) {
    // a library that answers 2 with the size it was given must not loop at that size
    class Stubborn : public FakeBackend {
      public:
        int usbSearch(SerialDevice_t *, unsigned int *s, int *) override {
            usbSizes.push_back(*s);
            return 2;
        }
    } b;
    SearchOutcome o = runSearch(b, Transport::Usb, {.initialRecords = 4, .maxAttempts = 3});
    EXPECT_TRUE(o.gaveUp);
    EXPECT_EQ(b.usbSizes, (std::vector<unsigned>{4 * 284, 8 * 284, 16 * 284}));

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
    b.ipCode = 7;
    SearchOutcome o = runSearch(b, Transport::Ip);
    EXPECT_EQ(o.code, 7);
    EXPECT_EQ(o.attempts, 1);
    EXPECT_EQ(outcomeExitCode(o), kExitIpSocket);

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
    b.serialHook = [&] {
        std::lock_guard lock(m);
        serialStarted = true;
        cv.notify_all();
    };
    b.ipHook = [&] {
        std::unique_lock lock(m);
        ipSawIt = cv.wait_for(lock, std::chrono::seconds(10), [&] { return serialStarted; });
    };
    b.ipFound = {3};
    b.usbFound = {2};
    b.rsFound = {1};
    std::vector<Transport> done;
    std::mutex dm;
    auto out = runAll(b, {}, [&](Transport t) {
        std::lock_guard lock(dm);
        done.push_back(t);
    });
    EXPECT_TRUE(ipSawIt);
    ASSERT_EQ(out.size(), 3u);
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
    EXPECT_EQ(b.nameNeeds, (std::vector<int>{248, 248 * 16}));
    FakeBackend none;
    none.activatedCode = 5;
    EXPECT_EQ(readActivated(none).code, 5);
    EXPECT_EQ(typeName(0), "usb");
    EXPECT_EQ(typeName(2), "rs232");
    EXPECT_EQ(typeName(3), "ip");
    EXPECT_EQ(typeName(1), "type 1");
}

// ---- doctor ----

DoctorFacts healthy() {
    DoctorFacts f;
    f.user = "ann";
    f.groups = {1000, 20};
    f.nodes = {{"/dev/ttyS0", 20, "dialout", true}, {"/dev/ttyACM0", 20, "dialout", true}};
    f.broadcastInterfaces = {"eth0"};
    return f;
}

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
        {[](DoctorFacts &f) { f.modemManager = "installed: /usr/sbin/ModemManager"; },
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
        int problems = 0;
        for (const auto &y : fs) problems += y.problem;
        EXPECT_GE(problems, 1);
        EXPECT_THAT(formatFindings(fs), HasSubstr("fix: " + x.fix));
        bool fixInJson = false;
        for (const auto &j : findingsJson(fs))
            fixInJson = fixInJson || (j["check"] == c.check && j["fix"] == x.fix);
        EXPECT_TRUE(fixInJson);
    }
}

TEST(Doctor, RootNeedsNoGroupButClosedNodesStillCount) {
    DoctorFacts f = healthy();
    f.root = true;
    f.groups = {0};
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
    EXPECT_THAT(x.detail, HasSubstr("and 28 more"));
}

// A machine's ttys as the doctor's probe sees them, with what each open and
// ask gives; it records what the doctor did to each node.
class FakeTtyProbe : public TtyProbe {
  public:
    struct Node {
        UsbTty tty;
        int openResult = 3;    // a descriptor, or -errno
        std::string holder{};  // another process holding it
        std::string reply{};   // what it answers to "ATI\r"
    };
    explicit FakeTtyProbe(std::vector<Node> nodes) : nodes_(std::move(nodes)) {}
    std::vector<UsbTty> usbTtys() override {
        std::vector<UsbTty> out;
        for (const auto &n : nodes_) out.push_back(n.tty);
        return out;
    }
    int open(const std::string &node) override {
        opened.push_back(node);
        const Node &n = find(node);
        if (n.openResult >= 0) fds_[n.openResult] = node;
        return n.openResult;
    }
    std::string holder(const std::string &node, int) override { return find(node).holder; }
    std::string ask(int fd) override {
        asked.push_back(fds_.at(fd));
        return find(fds_.at(fd)).reply;
    }
    void close(int fd) override {
        closed.push_back(fds_.at(fd));
        fds_.erase(fd);
    }
    std::vector<std::string> opened, asked, closed;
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
    FakeTtyProbe probe({
        {{"/dev/ttyACM0", "04ab", "0c1d"}, 3, "", "\r\nKiosk-1\r\nOK\r\n"},
        {{"/dev/ttyACM1", "1234", "5678"}, 4, "", "\r\nNever\r\nOK\r\n"},
        {{"/dev/ttyACM2", "04ab", "0c1d"}, -EACCES},
        {{"/dev/ttyACM3", "04ab", "0c1d"}, -EBUSY},
        {{"/dev/ttyACM4", "04ab", "0c1d"}, 5, "process 42 (minicom)", "\r\nT\r\nOK\r\n"},
        {{"/dev/ttyACM5", "04ab", "0c1d"}, 6, "", ""},
        {{"/dev/ttyACM6", "04ab", "0c1d"}, 7, "", "\r\nOK\r\n"},
        {{"/dev/ttyACM7", "04ab", "0c1d"}, -ENOENT},
        {{"/dev/ttyACM8", "", ""}, 8},
    });
    auto facts = assessUsbTtys(probe, {{0x04ab, 0x0c1d}});
    const std::vector<TtyVerdict> want = {
        TtyVerdict::Listed,   TtyVerdict::NotAuthorized, TtyVerdict::NoPermission,
        TtyVerdict::Busy,     TtyVerdict::Busy,          TtyVerdict::NoAnswer,
        TtyVerdict::NoAnswer, TtyVerdict::CannotOpen,    TtyVerdict::NotAuthorized};
    ASSERT_EQ(facts.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(facts[i].verdict, want[i]) << facts[i].tty.node;
    EXPECT_EQ(facts[0].name, "Kiosk-1");
    EXPECT_EQ(facts[4].holder, "process 42 (minicom)");
    // unauthorized pairs are never opened; a held port is never asked
    EXPECT_THAT(probe.opened, Not(::testing::Contains("/dev/ttyACM1")));
    EXPECT_THAT(probe.opened, Not(::testing::Contains("/dev/ttyACM8")));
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
            if (x.check != "usb-tty" || x.subject != w.subject) continue;
            seen = true;
            EXPECT_EQ(x.verdict, w.verdict) << w.subject;
            EXPECT_EQ(x.problem, w.problem) << w.subject;
            EXPECT_THAT(x.fix, HasSubstr(w.fixPart)) << w.subject;
        }
        EXPECT_TRUE(seen) << w.subject;
        bool inJson = false;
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
    EXPECT_EQ(replyName(std::string("\r\nA\0B\r\nOK", 10)), "A");
    EXPECT_EQ(replyName("garbage"), "garbage");
}

TEST(Doctor, DefaultLogVerdicts) {
    struct Case {
        std::function<void(LogFact &)> set;
        bool problem;
        const char *detailPart;
    };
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
    auto rule = [](const std::string &right, const std::string &verdict,
                   const std::string &proto = "udp") {
        return R"({"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [
                   {"match": {"op": "==", "left": {"payload": {"protocol": ")" +
               proto + R"(", "field": "dport"}}, "right": )" + right + R"(}}, {")" + verdict +
               R"(": null}]}})";
    };
    auto ruleset = [](std::vector<std::string> items) {
        std::string s = R"({"nftables": [{"metainfo": {"json_schema_version": 1}})";
        for (const auto &i : items) s += ", " + i;
        return s + "]}";
    };
    struct Case {
        std::string json;
        bool drops;
    };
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
            EXPECT_THAT(x.fix,
                        HasSubstr("nft insert rule inet filter input udp dport 65003 accept"));
        }
    }
    EXPECT_EQ(parseNftRuleset("not json").kind, FirewallFact::Failed);
    DoctorFacts f = healthy();
    f.firewall = FirewallFact{};
    f.firewall->kind = FirewallFact::NeedsRoot;
    EXPECT_THAT(find(judge(f), "firewall").detail, HasSubstr("cannot tell (needs root)"));
}

// ---- watch ----

TEST(Watch, DiffNamesWhatCameAndWent) {
    Terminal a = ipTerm("A", "198.51.100.10"), b = ipTerm("B", "198.51.100.11");
    Terminal u = serialTerm(Transport::Usb, "K", "ttyACM0", "posterm");
    Terminal aMarked = a;
    aMarked.activated = true;
    auto d = diffTerminals({a, b}, {aMarked, u});
    ASSERT_EQ(d.size(), 2u);
    EXPECT_FALSE(d[0].added);
    EXPECT_EQ(d[0].terminal.name, "B");
    EXPECT_TRUE(d[1].added);
    EXPECT_EQ(d[1].terminal.name, "K");
    EXPECT_EQ(formatChange(d[1]), "+ usb  K  ttyACM0  posterm");
    EXPECT_EQ(formatChange(d[0]), "- ip  B  198.51.100.11  02:00:5e:00:00:0a");
    EXPECT_EQ(changeJson(d[0])["event"], "disappeared");
    EXPECT_TRUE(diffTerminals({a}, {aMarked}).empty());
    // the same name on another port is another terminal
    EXPECT_EQ(diffTerminals({u}, {serialTerm(Transport::Usb, "K", "ttyACM1")}).size(), 2u);
}

}  // namespace
