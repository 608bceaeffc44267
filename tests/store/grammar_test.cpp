// The activated-terminal file as read: the key/value grammar and the decimal
// conversion of "Type" and "UseSsl"; what the writers may store in it.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "store/store.h"
#include "store/stored_values.h"

namespace {

using vyn::store::KeyValues;
using vyn::store::parseDecimalInt;
using vyn::store::parseKeyValues;

// text is a std::string so that a case can hold NUL bytes, which a plain C string would cut short.
struct GrammarCase {
    const char *label;
    std::string text;
    KeyValues table;
};

// GoogleTest finds this overload by argument lookup; without it a failing case would be shown as
// raw bytes.
void PrintTo(const GrammarCase &c, std::ostream *os) { *os << c.label; }

class Grammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(Grammar, Table) { EXPECT_EQ(parseKeyValues(GetParam().text), GetParam().table); }

// A key runs to the next "=" and a value to the next ";", and neither stops at the other's mark.
// So in "Name=a;b;Type=0;" the value "a" ends at the first ";" and the next key becomes "b;Type".
// The lambda at the end makes each label a test name, so labels must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, Grammar,
    ::testing::Values(
        GrammarCase{"IpLine",
                    "AddrIP=10.0.0.5;AddrMAC=00:11:22:33:44:55;Name=T1;Type=3;UseSsl=1;\n",
                    {{"AddrIP", "10.0.0.5"},
                     {"AddrMAC", "00:11:22:33:44:55"},
                     {"Name", "T1"},
                     {"Type", "3"},
                     {"UseSsl", "1"}}},
        GrammarCase{"SerialLine",
                    "Interface=/dev/ttyACM0;Name=T2;Type=0;\n",
                    {{"Interface", "/dev/ttyACM0"}, {"Name", "T2"}, {"Type", "0"}}},
        GrammarCase{
            "FirstOccurrenceWins", "Type=2;Name=X;Type=0;\n", {{"Type", "2"}, {"Name", "X"}}},
        GrammarCase{
            "LastEntryWithoutSemicolon", "Name=T;Type=3\n", {{"Name", "T"}, {"Type", "3\n"}}},
        GrammarCase{"NoEqualsAtAll", "just some text;\n", {}}, GrammarCase{"Empty", "", {}},
        GrammarCase{"EqualsInsideAValue", "Name=a=b;Type=0;", {{"Name", "a=b"}, {"Type", "0"}}},
        GrammarCase{"SemicolonInsideAValue", "Name=a;b;Type=0;", {{"Name", "a"}, {"b;Type", "0"}}},
        GrammarCase{"BytesKeptAsTheyAre", " Name = x ;name=y;", {{" Name ", " x "}, {"name", "y"}}},
        GrammarCase{"EmptyKeyAndValue", "=v;Name=;", {{"", "v"}, {"Name", ""}}},
        GrammarCase{"TrailingTextWithoutEquals", "A=1;B", {{"A", "1"}}},
        // Without ";" the value is all that remains, and the rest is read again.
        GrammarCase{"UnterminatedValueIsReadAgain", "Name=a=b", {{"Name", "a=b"}, {"a", "b"}}},
        GrammarCase{"NulBytesAreOrdinary",
                    std::string("Na\0me=x\0y;", 10),
                    {{std::string("Na\0me", 5), std::string("x\0y", 3)}}}),
    [](const auto &info) { return std::string(info.param.label); });

struct NumberCase {
    std::string text;
    // nullopt stands for text with no usable digits as well as for a number outside the range of
    // int.
    std::optional<int> value;
};

// PrintToString escapes control characters, so a text such as "3\n" stays readable in a failure.
void PrintTo(const NumberCase &c, std::ostream *os) { *os << ::testing::PrintToString(c.text); }

class Decimal : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Decimal, Value) { EXPECT_EQ(parseDecimalInt(GetParam().text), GetParam().value); }

// Leading whitespace is skipped, one sign may follow, and digits are read up to the first other
// character: "0x10" stops at "x" and gives 0. One step past INT_MAX or INT_MIN gives nullopt, not
// a clamped value. The last literal is split because "\01" would be a single octal escape; with
// the length 2 it holds a NUL and then "1".
INSTANTIATE_TEST_SUITE_P(
    Values, Decimal,
    ::testing::Values(NumberCase{"3", 3}, NumberCase{"3\n", 3}, NumberCase{" 7abc", 7},
                      NumberCase{"-1", -1}, NumberCase{"+5", 5}, NumberCase{"\t\n\v\f\r 42", 42},
                      NumberCase{"007", 7}, NumberCase{"1 2", 1}, NumberCase{"0x10", 0},
                      NumberCase{"2147483647", INT_MAX}, NumberCase{"-2147483648", INT_MIN},
                      NumberCase{"2147483648", std::nullopt},
                      NumberCase{"-2147483649", std::nullopt},
                      NumberCase{"99999999999999999999999", std::nullopt},
                      NumberCase{"abc", std::nullopt}, NumberCase{"", std::nullopt},
                      NumberCase{"-", std::nullopt}, NumberCase{" ", std::nullopt},
                      NumberCase{"- 1", std::nullopt}, NumberCase{"+-1", std::nullopt},
                      NumberCase{std::string("\0"
                                             "1",
                                             2),
                                 std::nullopt}));

// ---- what the writers store -------------------------------------------------

struct ValueCase {
    std::string value;
    bool storable;
};

class StoredValue : public ::testing::TestWithParam<ValueCase> {};

// A value is stored only when it reads back whole, in the middle of a line as
// in its place at the end, and leaves the keys after it as they were.
TEST_P(StoredValue, StoredOnlyWhenItReadsBack) {
    const ValueCase &c = GetParam();
    EXPECT_EQ(vyn::store::readsBack(c.value), c.storable);
    // Refused values are not put through the line: "Till;1", for one, would leave "Till" under
    // AddrIP and turn the next key into "1;Name".
    if (!c.storable) return;
    // Each copy of the value has a key behind it, Name and then Type, where any damage would show.
    // The closing newline has no "=" and adds no entry.
    const KeyValues table = parseKeyValues("AddrIP=" + c.value + ";Name=" + c.value + ";Type=3;\n");
    EXPECT_EQ(table, (KeyValues{{"AddrIP", c.value}, {"Name", c.value}, {"Type", "3"}}));
}

// Newline and NUL are refused although the parser keeps them as ordinary bytes, so readsBack is
// stricter than the grammar alone.
INSTANTIATE_TEST_SUITE_P(Values, StoredValue,
                         ::testing::Values(ValueCase{"T1", true}, ValueCase{"", true},
                                           ValueCase{"a=b", true}, ValueCase{"=", true},
                                           ValueCase{" T 1 ", true}, ValueCase{"\t\x01\x7f", true},
                                           ValueCase{"\xc3\xa9", true}, ValueCase{"Till;1", false},
                                           ValueCase{";", false}, ValueCase{"A\nB", false},
                                           ValueCase{"A\r", false},
                                           ValueCase{std::string("A\0B", 3), false}));

struct PortCase {
    std::string port;
    std::optional<std::string> device;
};

class PortPath : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortPath, DevicePath) {
    EXPECT_EQ(vyn::store::devicePathOfPort(GetParam().port), GetParam().device);
}

// A name without a leading slash is put below "/dev/", a path that already starts there comes back
// unchanged, and other absolute paths are refused. ".." is refused as a whole component at any
// position, while "..x" and "." pass. An empty port is not refused: it gives "/dev/".
INSTANTIATE_TEST_SUITE_P(
    Ports, PortPath,
    ::testing::Values(PortCase{"ttyS1", "/dev/ttyS1"}, PortCase{"/dev/ttyS1", "/dev/ttyS1"},
                      PortCase{"serial/by-id/usb-T", "/dev/serial/by-id/usb-T"},
                      PortCase{"/dev/serial/by-id/usb-T", "/dev/serial/by-id/usb-T"},
                      PortCase{"./ttyS1", "/dev/./ttyS1"}, PortCase{"..x", "/dev/..x"},
                      PortCase{"dev/ttyS1", "/dev/dev/ttyS1"},  // a name below /dev, as today
                      PortCase{"", "/dev/"}, PortCase{"/dev/", "/dev/"},
                      PortCase{"/etc/passwd", std::nullopt}, PortCase{"/dev", std::nullopt},
                      PortCase{"//dev/ttyS1", std::nullopt}, PortCase{"/dev//ttyS1", std::nullopt},
                      PortCase{"/dev//dev/ttyS1", std::nullopt}, PortCase{"..", std::nullopt},
                      PortCase{"../ttyS1", std::nullopt}, PortCase{"pts/../ttyS1", std::nullopt},
                      PortCase{"/dev/../etc/passwd", std::nullopt},
                      PortCase{"ttyS1/..", std::nullopt}));

}  // namespace
