// vyn-discover's command line: what parses, what is refused and why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"

using namespace vyn::cli;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs vyn-discover's argument parser on literal word lists and compares the exit code, the
// options and the text it gives back; no search is started. The table and most tests go through
// this helper, while the later ones call the checks for device filters, port names, pairs and
// terminal names directly. The helper puts the program name at index 0, as a real argv has it. The
// pointers borrow the strings in `args`, which live until the call returns, and no null pointer
// follows the last one, so the parser has to go by the count.
ParseResult parse(std::vector<std::string> args) {
    std::vector<const char *> argv{"vyn-discover"};
    for (const auto &a : args) argv.push_back(a.c_str());
    return parseArguments(static_cast<int>(argv.size()), argv.data());
}

// ---- arguments ----

struct ArgCase {
    std::vector<std::string> args;
    int exitCode;  // kExitOk and options set, or the exit without running
    // Rows that expect no options leave this at All merely to fill the column; the test compares
    // it only when options are present.
    Command command = Command::All;
    // Together with kExitOk an empty text also selects the branch that expects options. In an
    // error row an empty text would match whatever was printed, so such a row needs a real part.
    std::string errPart = "";  // part of the message on stderr
};

// The TEST cases further down share this name but not this fixture: GoogleTest registers the
// parameterized ones under Table/Arguments, so the two groups do not clash.
class Arguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(Arguments, ParseToCommandOrExit) {
    const ArgCase &c = GetParam();
    ParseResult r = parse(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // Exit code 0 alone does not mean there is something to run. {"ip"} has no text and must yield
    // options, while {"--help"} also exits 0 but carries "Usage" and so must yield none.
    if (c.exitCode == kExitOk && c.errPart.empty()) {
        ASSERT_TRUE(r.options.has_value()) << r.err;
        EXPECT_EQ(r.options->command, c.command);
    } else {
        EXPECT_FALSE(r.options.has_value());
        // Both streams are joined so that one column serves errors as well as the texts of --help
        // and --version.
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
        ArgCase{{"usb", "--wide"}, kExitOk, Command::Usb},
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
    // No list ends in an option still waiting for its value, because the appended --json could
    // then be taken as that value. {"bogus"} already fails at its first word, yet the --json after
    // it must still select the envelope.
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
    // Taken by copy, since the loop appends --json and the table is const.
    for (auto args : lines) {
        ParseResult plain = parse(args);
        EXPECT_EQ(plain.exitCode, kExitUsage);
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test.
        EXPECT_EQ(plain.err.rfind("vyn-discover: ", 0), 0u) << plain.err;
        EXPECT_EQ(plain.out, "");
        args.push_back("--json");
        ParseResult j = parse(args);
        EXPECT_EQ(j.exitCode, kExitUsage);
        // With exceptions switched off, bad JSON comes back as a discarded value, and the next
        // check can print the text instead of ending in a throw.
        auto doc = nlohmann::json::parse(j.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << j.out;
        EXPECT_EQ(doc["schema"], 1);
        EXPECT_EQ(doc["revision"], 2);
        EXPECT_EQ(doc["results"], nlohmann::json::array());
        // Fatal on purpose: the lines below index the first error.
        ASSERT_EQ(doc["errors"].size(), 1u);
        EXPECT_EQ(doc["errors"][0]["source"], "usage");
        EXPECT_EQ(doc["errors"][0]["exit"], kExitUsage);
        EXPECT_TRUE(doc["errors"][0]["code"].is_null());
        // the same sentence as on standard error, without the prefix
        EXPECT_NE(plain.err.find(doc["errors"][0]["message"].get<std::string>()),
                  std::string::npos);
    }
    // The command field is filled as soon as the words are recognized, even though the address,
    // MAC and name are absent here. An unknown word gives null instead.
    EXPECT_EQ(nlohmann::json::parse(parse({"activate", "ip", "--json"}).out)["command"],
              "activate ip");
    EXPECT_TRUE(nlohmann::json::parse(parse({"bogus", "--json"}).out)["command"].is_null());
}

// One USB, one RS232 and one IP terminal are held against each filter, so a row proves both what
// matches and what must not. The USB address is stored without /dev/ and the RS232 one with it,
// yet both spellings of the filter must match either.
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
    // An empty half of a pair matches anything: "04ab:" looks at the vendor only and ":0c1d" at
    // the product only. Case and a 0x prefix do not matter.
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
    // --authorize is given twice and must collect both pairs in order: 04AB:0c1d becomes {0x04ab,
    // 0x0c1d} and 0x1:0x2 becomes {1, 2}. The MAC goes in with dashes and capitals to show that it
    // is rewritten.
    ParseResult r = parse({"--authorize", "04AB:0c1d", "--authorize", "0x1:0x2", "--log",
                           "/var/log/x.txt", "activate", "ip", "--ip", "198.51.100.10", "--mac",
                           "02-00-5E-00-00-0A", "--name", "Lobby 1", "--ssl", "1", "--json"});
    ASSERT_TRUE(r.options) << r.err;
    const Options &o = *r.options;
    EXPECT_TRUE(o.json);
    EXPECT_FALSE(o.wide);
    EXPECT_TRUE(parse({"--wide", "all"}).options->wide);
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

// The result is the name relative to /dev. Repeated slashes collapse and a leading dev part is
// dropped, so "//dev//ttyS3" gives "ttyS3", while folders below /dev stay, as in "serial/x". An
// absolute path elsewhere, a ".." part, a control character or nothing after /dev/ is refused.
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
        // Fresh for each row, so a reason left by an earlier refusal cannot satisfy the non-empty
        // check.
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
    // The limit counts the name after /dev/ is removed: this input is five characters longer than
    // kMaxPortName and still passes.
    EXPECT_TRUE(normalizePort("/dev/" + std::string(kMaxPortName, 'p'), why).has_value());
}

TEST(Arguments, VidPidForms) {
    EXPECT_EQ(parseVidPid("ffe1:0001"), (VidPid{0xffe1, 0x0001}));
    EXPECT_EQ(parseVidPid("0xFFE1:0X1"), (VidPid{0xffe1, 0x0001}));
    // Unlike a device filter, a pair needs both halves. Each half is one to four hex digits:
    // "fffff" does not fit 16 bits, "0x" has no digits and "-1" has a sign.
    for (const char *bad :
         {"", ":", "ffe1", "ffe1:", ":1", "fffff:1", "g:1", "1:2:3", "0x:1", "-1:2"})
        EXPECT_FALSE(parseVidPid(bad).has_value()) << bad;
}

TEST(Arguments, TerminalNames) {
    std::string why;
    // 247 characters and the terminating null fill 248 bytes, the size of the first buffer that
    // readActivated is expected to offer in cli_test.cpp.
    EXPECT_TRUE(checkTerminalName(std::string(247, 'n'), why));
    EXPECT_FALSE(checkTerminalName(std::string(248, 'n'), why));
    EXPECT_FALSE(checkTerminalName("", why));
    EXPECT_FALSE(checkTerminalName("a\nb", why));
    // The é is two UTF-8 bytes above 0x7f, which the check for control characters must let through
    // even where char is signed.
    EXPECT_TRUE(checkTerminalName("Caf\xc3\xa9 = 1", why));  // '=' reads back fine
}

}  // namespace
