// The activated-terminal file as read: the key/value grammar and the decimal
// conversion of "Type" and "UseSsl".
#include <gtest/gtest.h>

#include <climits>

#include "store/store.h"

namespace {

using vyn::store::KeyValues;
using vyn::store::parseDecimalInt;
using vyn::store::parseKeyValues;

struct GrammarCase {
    const char *label;
    std::string text;
    KeyValues table;
};

void PrintTo(const GrammarCase &c, std::ostream *os) { *os << c.label; }

class Grammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(Grammar, Table) { EXPECT_EQ(parseKeyValues(GetParam().text), GetParam().table); }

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
    std::optional<int> value;
};

void PrintTo(const NumberCase &c, std::ostream *os) { *os << ::testing::PrintToString(c.text); }

class Decimal : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Decimal, Value) { EXPECT_EQ(parseDecimalInt(GetParam().text), GetParam().value); }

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

}  // namespace
