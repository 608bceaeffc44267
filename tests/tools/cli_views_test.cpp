// vyn-discover's views: the table and the JSON envelope.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "cli_test_terminals.h"

using namespace vyn::cli;
using ::testing::HasSubstr;
using ::testing::Not;
using vyn::test::ipTerm;
using vyn::test::serialTerm;

namespace {

// ---- output ----

TEST(Output, TableAlignsColumnsAndMarksTheActivated) {
    std::string table =
        formatTable({ipTerm("Lobby", "198.51.100.10"),
                     serialTerm(Transport::Usb, "Kiosk-USB-1", "ttyACM0", "posterm"),
                     serialTerm(Transport::Rs232, "Till", "/dev/ttyS4", "", true)});
    // Widths follow the widest cell plus two blanks: NAME takes 11 from Kiosk-USB-1, PORT/ADDRESS
    // 13 from the IP address. The row without an alias ends right after its port, with no trailing
    // blanks.
    EXPECT_EQ(table,
              "  TYPE   NAME         PORT/ADDRESS   ALIAS/MAC\n"
              "  ip     Lobby        198.51.100.10  02:00:5e:00:00:0a\n"
              "  usb    Kiosk-USB-1  ttyACM0        posterm\n"
              "* rs232  Till         /dev/ttyS4\n"
              "3 terminals; * = activated\n");
    EXPECT_EQ(formatTable({}), "no terminal found\n");
    // The text begins with the header, so these two blanks are its empty mark column; a row puts
    // its star there.
    EXPECT_EQ(formatTable({ipTerm("A", "1.2.3.4")}).substr(0, 2), "  ");
}

TEST(Output, WideCharactersKeepTheColumns) {
    // The accented e is two bytes but one column: the first name has 5 bytes, the second 4, and
    // both must take 4 columns. Padding by bytes would set the first address one column too far
    // left.
    std::string table = formatTable({ipTerm("Caf\xc3\xa9", "1.2.3.4"), ipTerm("Cafe", "1.2.3.5")});
    auto l1 = table.find("1.2.3.4"), l2 = table.find("1.2.3.5");
    auto col = [&](std::size_t at) {
        // Goes back from the address to the end of the line before it, which exists because the
        // header comes first.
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
    // A backslash is doubled, or a name holding the plain text \x1b would look the same as an
    // escaped control byte.
    EXPECT_EQ(printable("a\\b"), "a\\\\b");
    // The length is given because construction from a plain C string would stop at the zero byte
    // and test only the a.
    EXPECT_EQ(printable(std::string("a\0b", 3)), "a\\x00b");
    std::string table = formatTable({ipTerm("evil\x1b]0;x\x07", "1.2.3.4")});
    EXPECT_EQ(table.find('\x1b'), std::string::npos);
}

// Each Unicode bidirectional control (UTF-8 bytes, escape), and its
// neighbours that are ordinary text.
struct BidiCase {
    const char *utf8;
    // Equal to utf8 for the ordinary neighbours; the test uses that equality to tell them from the
    // controls.
    const char *shown;
};
// The escape holds the decoded code point: e2 80 ae carries 2, 00 and 2e, so 0x2000 + 0x2e =
// 0x202e. The doubled backslash makes it six visible characters.
const BidiCase kBidiCases[] = {
    {"\xd8\x9c", "\\u061c"},      // ARABIC LETTER MARK
    {"\xe2\x80\x8e", "\\u200e"},  // LEFT-TO-RIGHT MARK
    {"\xe2\x80\x8f", "\\u200f"},  // RIGHT-TO-LEFT MARK
    {"\xe2\x80\xaa", "\\u202a"},  // LEFT-TO-RIGHT EMBEDDING
    {"\xe2\x80\xab", "\\u202b"},  // RIGHT-TO-LEFT EMBEDDING
    {"\xe2\x80\xac", "\\u202c"},  // POP DIRECTIONAL FORMATTING
    {"\xe2\x80\xad", "\\u202d"},  // LEFT-TO-RIGHT OVERRIDE
    {"\xe2\x80\xae", "\\u202e"},  // RIGHT-TO-LEFT OVERRIDE
    {"\xe2\x81\xa6", "\\u2066"},  // LEFT-TO-RIGHT ISOLATE
    {"\xe2\x81\xa7", "\\u2067"},  // RIGHT-TO-LEFT ISOLATE
    {"\xe2\x81\xa8", "\\u2068"},  // FIRST STRONG ISOLATE
    {"\xe2\x81\xa9", "\\u2069"},  // POP DIRECTIONAL ISOLATE
    // not controls: shown as they are
    {"\xe2\x80\x8d", "\xe2\x80\x8d"},  // ZERO WIDTH JOINER
    {"\xe2\x80\xaf", "\xe2\x80\xaf"},  // NARROW NO-BREAK SPACE
    {"\xe2\x81\xa5", "\xe2\x81\xa5"},  // unassigned, next to the isolates
    {"\xd7\x90", "\xd7\x90"},          // HEBREW LETTER ALEF
};

TEST(Output, BidiControlsAreEscapedInTheTableAndKeptInJson) {
    for (const auto &c : kBidiCases) {
        SCOPED_TRACE(c.shown);
        const std::string name = std::string("Till-") + c.utf8 + "1";
        EXPECT_EQ(printable(name), std::string("Till-") + c.shown + "1");
        std::string table = formatTable({ipTerm(name, "198.51.100.10")});
        EXPECT_THAT(table, HasSubstr(std::string("Till-") + c.shown + "1"));
        // One side is a std::string so that contents are compared, not pointers. An unchanged
        // neighbour must stay in the table.
        if (std::string(c.utf8) != c.shown) {
            EXPECT_THAT(table, Not(HasSubstr(c.utf8)));
        }
        // JSON keeps the character itself, not an escape of it
        auto j = nlohmann::json::parse(dumpJson(toJson(ipTerm(name, "198.51.100.10"))));
        EXPECT_EQ(j["name"], name);
    }
    // an override in the middle cannot turn the columns around
    const std::string evil = std::string("\xe2\x80\xae") + "evil";
    std::string table =
        formatTable({ipTerm(evil, "198.51.100.10"), ipTerm("good", "198.51.100.11")});
    // The escaped name counts as its 10 visible characters, six for the escape and four for evil,
    // so good gets 6 blanks of padding and 2 between columns.
    EXPECT_THAT(table, HasSubstr("\\u202eevil  198.51.100.10"));
    EXPECT_THAT(table, HasSubstr("good        198.51.100.11"));
}

TEST(Output, JsonCarriesEveryFieldAndErrors) {
    Terminal ip = ipTerm("Lobby", "198.51.100.10", true);
    ip.useSsl = 1;
    // Code 1 puts the terminals of a search in results; the 8 below gives an entry in errors
    // instead, hence two results from three searches.
    SearchOutcome a{Transport::Ip, 1, {ip}};
    SearchOutcome b{Transport::Usb, 1, {serialTerm(Transport::Usb, "K", "ttyACM0", "posterm")}};
    SearchOutcome c{Transport::Rs232, 8, {}};
    auto j = searchJson("all", {a, b, c});
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["revision"], 2);
    EXPECT_EQ(j["command"], "all");
    ASSERT_EQ(j["results"].size(), 2u);
    // Comparing whole objects also fails on an extra or missing key. These terminals have no
    // location, yet where keeps its keys, with null, false or empty lists.
    EXPECT_EQ(j["results"][0], nlohmann::json({{"transport", "ip"},
                                               {"name", "Lobby"},
                                               {"address", "198.51.100.10"},
                                               {"mac", "02:00:5e:00:00:0a"},
                                               {"useSsl", 1},
                                               {"activated", true},
                                               {"where",
                                                {{"interface", nullptr},
                                                 {"network", nullptr},
                                                 {"virtual", false},
                                                 {"kind", nullptr}}}}));
    EXPECT_EQ(j["results"][1], nlohmann::json({{"transport", "usb"},
                                               {"name", "K"},
                                               {"port", "ttyACM0"},
                                               {"alias", "posterm"},
                                               {"activated", false},
                                               {"where",
                                                {{"usbPath", nullptr},
                                                 {"usbInterface", nullptr},
                                                 {"serial", nullptr},
                                                 {"byId", nlohmann::json::array()},
                                                 {"byPath", nlohmann::json::array()}}}}));
    ASSERT_EQ(j["errors"].size(), 1u);
    EXPECT_EQ(j["errors"][0]["source"], "rs232");
    EXPECT_EQ(j["errors"][0]["code"], 8);
    EXPECT_EQ(j["errors"][0]["exit"], kExitResources);
    // a name that is not UTF-8 still gives valid JSON
    std::string dumped = dumpJson(toJson(ipTerm("\xff\xfeT", "1.2.3.4")));
    // With exceptions turned off, parse returns a discarded value for bad input, so the check
    // fails instead of throwing.
    EXPECT_FALSE(nlohmann::json::parse(dumped, nullptr, false).is_discarded());
}

TEST(Output, RecordFieldsWithoutNulStayInTheirField) {
    SerialDevice_t r;
    // The fill leaves no zero byte anywhere, so a copy that looked for one would run on into the
    // next field. The lengths 16, 248 and 16 below are therefore the field sizes themselves.
    std::memset(&r, 'x', sizeof r);
    // Set after the fill, which had overwritten it too.
    r.Activated = 1;
    Terminal t = fromRecord(r, Transport::Usb);
    EXPECT_EQ(t.address, std::string(16, 'x'));
    EXPECT_EQ(t.name, std::string(248, 'x'));
    EXPECT_EQ(t.alias, std::string(16, 'x'));
    EXPECT_TRUE(t.activated);
    IPDevice_t i{};
    std::strcpy(i.AddrIP, "10.0.0.5");
    std::strcpy(i.Name, "T1");
    // A value other than 0 or 1 shows that the number is carried over and not reduced to a flag.
    i.UseSsl = 7;
    i.Activated = 0;
    Terminal ti = fromRecord(i);
    EXPECT_EQ(ti.address, "10.0.0.5");
    EXPECT_EQ(ti.useSsl, 7);
    EXPECT_FALSE(ti.activated);
}

}  // namespace
