// The names of users and groups from the system's databases (getpwuid_r,
// getgrgid_r), for the doctor's and the holder finder's reports.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vyn::cli {

// The name of uid or gid; nullopt when the database has none.
std::optional<std::string> userNameOf(uid_t uid);
std::optional<std::string> groupNameOf(gid_t gid);
// The name, or the number as text when there is none.
inline std::string userName(uid_t uid) { return userNameOf(uid).value_or(std::to_string(uid)); }
inline std::string groupName(gid_t gid) { return groupNameOf(gid).value_or(std::to_string(gid)); }

}  // namespace vyn::cli
