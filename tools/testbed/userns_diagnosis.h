// Why the kernel refused vyn-testbed a user namespace, in words that name the
// cause and its fix: a chroot, a sysctl, a seccomp or AppArmor profile.
#pragma once

#include <optional>
#include <string>

namespace vyn::testbed {

struct UserNamespaceFacts {
    int error = 0;                          // errno of the refused unshare (or uid_map write)
    bool chroot = false;                    // the root folder is not the mount namespace's own
    std::optional<long> unprivilegedClone;  // kernel.unprivileged_userns_clone (Debian's switch)
    std::optional<long> maxUserNamespaces;  // user.max_user_namespaces
    std::optional<long> apparmorRestrict;   // kernel.apparmor_restrict_unprivileged_userns
    int seccomp = 0;                        // "Seccomp:" of /proc/self/status; 2 is a filter
    bool privileged = false;                // effective uid 0: the Debian switch does not apply
};

// The facts of this process, for a call that failed with `error`.
UserNamespaceFacts gatherUserNamespaceFacts(int error);

// "user namespaces are not available here (...)" and one line per cause
// found, each with its fix; a list of what to check when none is found.
std::string explainNoUserNamespace(const UserNamespaceFacts &facts);

}  // namespace vyn::testbed
