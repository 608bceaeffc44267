// Port aliases: the rule-line parser, the properties line, and the whole alias
// step against files in the sandbox's working directory and rules directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "frame/log.h"
#include "local/udev_rules.h"
#include "local_support.h"

using vyn::local::parseRuleLine;
using vyn::local::parseUdevRule;
using vyn::local::ruleFileName;
using namespace vyn::test;

namespace {

// An expected value of nullopt means the line must give no pair; what only labels failures.
struct RuleCase {
    const char *what;
    std::string line;
    std::optional<std::pair<std::string, std::string>> expected;  // product, alias
};

// The expectations show matching by text position: spaces go first, then four characters are taken
// after ATTRS{idProduct}==" without looking for a closing quote. So =="1a2b3c" gives 1a2b, and
// =="ab", gives ab", with the quote and comma included. With only ab left at the end of the line
// there are too few characters and no pair results. The link, in contrast, runs to its closing
// quote and may be empty.
const RuleCase kRuleCases[] = {
    {"plain",
     R"(SUBSYSTEM=="tty", ATTRS{idProduct}=="1a2b", SYMLINK+="posterm")",
     {{"1a2b", "posterm"}}},
    {"spaces around operators",
     R"(SUBSYSTEM == "tty" , ATTRS{idProduct} == "1a2b" , SYMLINK += "posterm")",
     {{"1a2b", "posterm"}}},
    {"spaces inside the link",
     R"(ATTRS{idProduct}=="1a2b", SYMLINK+="pos term 1")",
     {{"1a2b", "posterm1"}}},
    {"product in capitals kept as written",
     R"(ATTRS{idProduct}=="1A2B", SYMLINK+="posterm")",
     {{"1A2B", "posterm"}}},
    {"longer product value cut to four",
     R"(ATTRS{idProduct}=="1a2b3c", SYMLINK+="posterm")",
     {{"1a2b", "posterm"}}},
    {"two-character product takes the quote and the next character",
     R"(ATTRS{idProduct}=="ab", SYMLINK+="posterm")",
     {{"ab\",", "posterm"}}},
    {"link before the product match",
     R"(SYMLINK+="posterm", ATTRS{idProduct}=="1a2b")",
     {{"1a2b", "posterm"}}},
    {"carriage return at the end",
     "ATTRS{idProduct}==\"1a2b\", SYMLINK+=\"posterm\"\r",
     {{"1a2b", "posterm"}}},
    {"empty link", R"(ATTRS{idProduct}=="1a2b", SYMLINK+="")", {{"1a2b", ""}}},
    {"comment", R"(#ATTRS{idProduct}=="1a2b", SYMLINK+="posterm")", std::nullopt},
    {"comment after leading spaces", R"(   # ATTRS{idProduct}=="1a2b", SYMLINK+="posterm")",
     std::nullopt},
    {"no link", R"(ATTRS{idProduct}=="1a2b", MODE="0666")", std::nullopt},
    {"link without closing quote", R"(ATTRS{idProduct}=="1a2b", SYMLINK+="posterm)", std::nullopt},
    {"no product match", R"(ATTRS{idVendor}=="1a2b", SYMLINK+="posterm")", std::nullopt},
    {"fewer than four characters after the match", R"(SYMLINK+="posterm"ATTRS{idProduct}=="ab)",
     std::nullopt},
    {"a tab is not removed", "ATTRS{idProduct}==\t\"1a2b\", SYMLINK+=\"posterm\"", std::nullopt},
    {"one character", "x", std::nullopt},
    {"only spaces", "     ", std::nullopt},
    {"carriage return alone", "\r", std::nullopt},
};

class RuleLine : public ::testing::TestWithParam<RuleCase> {};

// The ASSERT on has_value makes both sides agree, so expected can be dereferenced whenever got
// holds a pair.
TEST_P(RuleLine, GivesPairOrNothing) {
    const RuleCase &c = GetParam();
    std::optional<vyn::local::RuleAlias> got = parseRuleLine(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) {
        EXPECT_EQ(got->product, c.expected->first) << c.what;
        EXPECT_EQ(got->alias, c.expected->second) << c.what;
    }
}

// No name generator is given, so cases are numbered in table order; the what text in a failure
// tells which row it was.
INSTANTIATE_TEST_SUITE_P(Table, RuleLine, ::testing::ValuesIn(kRuleCases));

// The key is skipped by length, not compared: 0123456789012 is 13 characters too and serves as
// well as udevRuleFile=. At least six characters must follow, so 13 + 5 = 18 gives nothing and 13
// + 6 = 19 gives abcdef.
TEST(PropertiesLine, NamesTheRuleFileFromCharacterFourteen) {
    EXPECT_EQ(ruleFileName(""), std::nullopt);
    EXPECT_EQ(ruleFileName("udevRuleFile=abcde"), std::nullopt);  // 18 characters
    EXPECT_EQ(ruleFileName("udevRuleFile=abcdef"), "abcdef");     // 19
    EXPECT_EQ(ruleFileName("0123456789012rules.rules"), "rules.rules");
    // A CRLF line end leaves the carriage return in the name.
    EXPECT_EQ(ruleFileName("udevRuleFile=99-pos.rules\r"), "99-pos.rules\r");
}

// The alias step reads from the working directory and the rules directory.
class AliasStep : public ::testing::Test {
  protected:
    // portSymb is a global that the alias step adds to without emptying it, so entries left by an
    // earlier test would change both the map and the logged count.
    void SetUp() override {
        freshLog();
        portSymb.clear();
    }
    // Leaves the global map empty for whatever test runs next in this process.
    void TearDown() override { portSymb.clear(); }

    std::vector<std::string> messages() const { return logMessages(); }
    // Built with the fixture, before SetUp, so each test begins in a new directory that has no
    // properties file until the test writes one.
    WorkDir dir_;
};

// Relies on the new working directory being empty; the step stops at once with a single message.
TEST_F(AliasStep, NoPropertiesFile) {
    EXPECT_FALSE(parseUdevRule());
    EXPECT_EQ(messages(), std::vector<std::string>{"No properties file"});
}

// Three links name two products: 1a2b first maps to first and is then overwritten by second, so
// the closing count is 2, the size of the map, not 3. The last line has no line end and must still
// be read.
TEST_F(AliasStep, ReadsRulesLastLineForAProductWins) {
    writeRules(dir_, "99-pos.rules",
               "# terminals\r\n"
               "SUBSYSTEM==\"tty\", ATTRS{idProduct}==\"1a2b\", SYMLINK+=\"first\"\r\n"
               "SUBSYSTEM==\"tty\", ATTRS{idProduct}==\"0c1d\", SYMLINK+=\"posterm\"\r\n"
               "\n"
               "SUBSYSTEM==\"tty\", ATTRS{idProduct}==\"1a2b\", SYMLINK+=\"second\"");
    EXPECT_TRUE(parseUdevRule());
    EXPECT_EQ(portSymb,
              (std::map<std::string, std::string>{{"0c1d", "posterm"}, {"1a2b", "second"}}));
    // The whole log is compared, so each line read must appear, comment and blank ones included.
    // The carriage return shows up as a backslash and an r because the log escapes control
    // characters, and the doubled slashes are part of the expected path text.
    EXPECT_EQ(
        messages(),
        (std::vector<std::string>{
            "--- parseUdevRule: properties file finded ---",
            "Try to read udev file //etc//udev//rules.d//99-pos.rules",
            "--- parseUdevRule: rule file finded ---",
            "udev line found = # terminals\\r",
            "udev line found = SUBSYSTEM==\"tty\", ATTRS{idProduct}==\"1a2b\", "
            "SYMLINK+=\"first\"\\r",
            "New symbLink first",
            "udev line found = SUBSYSTEM==\"tty\", ATTRS{idProduct}==\"0c1d\", "
            "SYMLINK+=\"posterm\"\\r",
            "New symbLink posterm",
            "udev line found = ",
            "udev line found = SUBSYSTEM==\"tty\", ATTRS{idProduct}==\"1a2b\", SYMLINK+=\"second\"",
            "New symbLink second",
            "2 symbLink found",
        }));
}

// The properties name a file that was never written, so the path is logged before the step gives
// up with false.
TEST_F(AliasStep, MissingRuleFile) {
    dir_.writeProperties("udevRuleFile=absent.rules\n");
    EXPECT_FALSE(parseUdevRule());
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "--- parseUdevRule: properties file finded ---",
                              "Try to read udev file //etc//udev//rules.d//absent.rules",
                              "No udev rules",
                          }));
}

// The rule file does exist under the name without the carriage return. The name taken from the
// properties keeps that character, so the lookup goes to a different file and fails, leaving the
// map empty.
TEST_F(AliasStep, CarriageReturnInPropertiesMissesTheRuleFile) {
    writeFile("/etc/udev/rules.d/99-pos.rules", "ATTRS{idProduct}==\"1a2b\", SYMLINK+=\"p\"\n");
    dir_.writeProperties("udevRuleFile=99-pos.rules\r\nsecond line\r\n");
    EXPECT_FALSE(parseUdevRule());
    std::vector<std::string> m = messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[2], "No udev rules");
    EXPECT_TRUE(portSymb.empty());
}

// A line of fewer than 19 characters (or none) opens the rules directory
// itself: the first read fails, nothing is added, the answer is yes.
TEST_F(AliasStep, ShortOrEmptyPropertiesOpenTheDirectory) {
    // The second text has a usable name on its second line, yet the result is the same as for an
    // empty file: only the first line counts, and its 18 characters are one too few.
    for (const char *props : {"", "udevRuleFile=abcde\nudevRuleFile=99-pos.rules\n"}) {
        // Each round compares the complete log, so messages from the round before must not remain.
        freshLog();
        // This entry must survive the step, and it alone accounts for the 1 in the final message.
        portSymb["0c1d"] = "kept";
        dir_.writeProperties(props);
        EXPECT_TRUE(parseUdevRule()) << props;
        // No "Try to read udev file" line is expected here, unlike in the runs where a name was
        // found.
        EXPECT_EQ(messages(), (std::vector<std::string>{
                                  "--- parseUdevRule: properties file finded ---",
                                  "--- parseUdevRule: rule file finded ---",
                                  "1 symbLink found",
                              }))
            << props;
        EXPECT_EQ(portSymb.at("0c1d"), "kept");
    }
}

// An empty rule file counts as success, and the reported 1 is the entry set beforehand: the count
// covers the whole map, not just what this run added.
TEST_F(AliasStep, EmptyRuleFileKeepsEntries) {
    portSymb["0c1d"] = "earlier";
    writeRules(dir_, "empty.rules", "");
    EXPECT_TRUE(parseUdevRule());
    std::vector<std::string> m = messages();
    EXPECT_EQ(m.back(), "1 symbLink found");
    EXPECT_EQ(portSymb.size(), 1u);
}

// A properties "file" that cannot be read ends the step silently with no.
TEST_F(AliasStep, UnreadablePropertiesLine) {
    // A directory in place of the file can be opened but not read as text. That is why the
    // "finded" message appears although the answer is false, and why no message about the rules
    // follows.
    ASSERT_EQ(::mkdir((dir_.path() + "/vynutilities.properties").c_str(), 0755), 0);
    EXPECT_FALSE(parseUdevRule());
    EXPECT_EQ(messages(),
              std::vector<std::string>{"--- parseUdevRule: properties file finded ---"});
}

}  // namespace
