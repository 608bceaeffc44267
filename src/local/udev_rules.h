// Port aliases learnt from one udev rule file, for the USB search.
//
// A properties file in the host's working directory names the rule file; every
// rule line that matches a product identifier and adds a symbolic link yields
// one product -> alias pair in portSymb.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// Product identifier text -> udev alias, filled by the alias step of the USB search.
extern std::map<std::string, std::string> portSymb __attribute__((visibility("default")));

namespace vyn::local {

// Opened by this relative name, so it is the host's working directory that counts.
inline constexpr const char kPropertiesFile[] = "vynutilities.properties";
// The rule file's name is appended to this text as it stands (doubled slashes included).
inline constexpr const char kRulesDir[] = "//etc//udev//rules.d//";

// The first 13 characters of the properties line are a key of the author's
// choosing and are not looked at; the rest names the rule file. A line of
// fewer than 19 characters names none (nullopt). Nothing is trimmed: a
// carriage return at the end stays part of the name.
std::optional<std::string> ruleFileName(std::string_view propertiesLine);

struct RuleAlias {
    std::string product;  // four characters, as written in the rule
    std::string alias;    // the link name, possibly empty
};

// One rule line, spaces removed first: a comment, a line of fewer than two
// characters, or one without both the product match (with four characters
// after it) and a closed link gives nullopt.
std::optional<RuleAlias> parseRuleLine(std::string_view line);

// The alias step: reads the properties file and the rule file it names into
// portSymb (adding and overwriting, never removing) and answers whether
// aliases may be used in this search. Logs every step; never throws.
bool parseUdevRule();

}  // namespace vyn::local
