#include "accounts.h"

#include <grp.h>
#include <pwd.h>

#include <vector>

namespace vyn::cli {

// Room for the largest entry glibc's files and sss modules return in practice.
constexpr std::size_t kEntryBuffer = 16384;

std::optional<std::string> userNameOf(uid_t uid) {
    passwd pw{}, *res = nullptr;
    std::vector<char> buf(kEntryBuffer);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name)
        return std::string(res->pw_name);
    return std::nullopt;
}

std::optional<std::string> groupNameOf(gid_t gid) {
    group g{}, *res = nullptr;
    std::vector<char> buf(kEntryBuffer);
    if (getgrgid_r(gid, &g, buf.data(), buf.size(), &res) == 0 && res && res->gr_name)
        return std::string(res->gr_name);
    return std::nullopt;
}

}  // namespace vyn::cli
