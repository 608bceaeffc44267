/*
 * Works out which process holds a serial port and words the answer as text or JSON. findHolders
 * gathers evidence per port from the cheapest source up: lock files, then /proc/locks, then a walk
 * over the open descriptors of all processes. chooseHolder turns that evidence into one Holder,
 * and findHolders then adds the command and user. The strings chooseHolder puts in Holder::how are
 * matched again by describeHolder and heldMessage, so they have to change together.
 */
#include "holders.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <type_traits>

#include "serial/lock_file.h"
#include "views.h"

namespace vyn::cli {

namespace {

// The words are views into line and are valid only while the text behind it lives.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// The whole of text as a number of that base.
template <class T>
bool number(std::string_view text, int base, T &out) {
    if (text.empty() || text.size() > 20) return false;
    std::string s(text);
    // A sign is accepted in decimal only, for a pid such as -1; the hexadecimal device numbers
    // never carry one.
    if (s[0] == '-' || s[0] == '+') {
        if (base != 10 || s.size() == 1) return false;
    }
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, base);
    if (errno != 0 || *end != '\0') return false;
    if (v < 0 && !std::is_signed_v<T>) return false;
    out = static_cast<T>(v);
    // Converting back catches a value too wide for T: hexadecimal 100000000 in a 32-bit unsigned
    // becomes 0, which differs from 4294967296. out is already overwritten by then, so callers
    // must drop it on false.
    return static_cast<long long>(out) == v;
}

}  // namespace

std::vector<FlockLine> parseProcLocks(std::string_view text) {
    std::vector<FlockLine> out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // A waiter's line has "->" as its second word, so the test for "FLOCK" there leaves it
        // out.
        auto w = words(line);
        // "N:" "FLOCK" "ADVISORY" "WRITE" pid "maj:min:inode" start end
        if (w.size() < 6 || w[0].empty() || w[0].back() != ':' || w[1] != "FLOCK") continue;
        FlockLine f;
        if (!number(w[4], 10, f.pid)) continue;
        std::string_view id = w[5];
        // In "00:05:87" the colons are at 2 and 5, giving major 0, minor 5 and inode 87.
        std::size_t c1 = id.find(':'), c2 = id.find(':', c1 == std::string_view::npos ? 0 : c1 + 1);
        if (c1 == std::string_view::npos || c2 == std::string_view::npos) continue;
        if (!number(id.substr(0, c1), 16, f.major) ||
            !number(id.substr(c1 + 1, c2 - c1 - 1), 16, f.minor) ||
            !number(id.substr(c2 + 1), 10, f.inode))
            continue;
        out.push_back(f);
    }
    return out;
}

std::string describeHolder(const Holder &h) {
    std::string who;
    // A pid whose command could not be read counts as not visible, so it is reported as another
    // user's process with just its number.
    if (h.visible()) {
        who = "process " + std::to_string(*h.pid) + " (" + printable(h.command) +
              (h.user.empty() ? "" : ", user " + printable(h.user)) + ")";
    } else {
        who = "another user's process";
        if (h.pid && *h.pid > 0) who += " (" + std::to_string(*h.pid) + ")";
    }
    const std::string &how = h.how;
    if (how.rfind("lock file ", 0) == 0) return who + " through its " + printable(how);
    if (how == "flock") return who + " through a flock";
    if (how == "exclusive mode") return who + " in exclusive mode";
    if (how == "open descriptor") return who + ", which has it open";
    return who;
}

nlohmann::json holderJson(const Holder &h) {
    auto orNull = [](const std::string &s) {
        return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s);
    };
    return {{"pid", h.pid && *h.pid > 0 ? nlohmann::json(*h.pid) : nlohmann::json(nullptr)},
            {"command", orNull(h.command)},
            {"user", orNull(h.user)},
            {"how", h.how}};
}

std::optional<Holder> chooseHolder(const HolderEvidence &e) {
    Holder h;
    if (e.lockPid) {
        h.pid = e.lockPid;
        h.how = "lock file " + e.lockPath;
        return h;
    }
    if (e.flockPid) {
        // A pid of 0 or below means the kernel could not name the owner: the flock is still
        // reported, without a pid.
        if (*e.flockPid > 0) h.pid = e.flockPid;
        h.how = "flock";
        return h;
    }
    // An EBUSY on open is what tells exclusive mode apart; a descriptor found in the walk does not
    // show it by itself.
    const char *how = e.known == Known::Exclusive ? "exclusive mode" : "open descriptor";
    if (!e.openers.empty()) {
        h.pid = e.openers.front();
        h.how = how;
        return h;
    }
    // held, and nobody we can see has it
    if (e.known == Known::Flock) {
        h.how = "flock";
        return h;
    }
    // With every fd folder readable and no opener found, the holder may be gone by now, so none is
    // invented.
    if (e.known == Known::Exclusive && e.someFoldersUnreadable) {
        h.how = how;
        return h;
    }
    return std::nullopt;
}

std::optional<LiveLock> liveLockFile(HolderSystem &sys, const std::string &node) {
    const std::string name = vyn::serial::lockFileName(node);
    if (name.empty()) return std::nullopt;
    for (const char *folder : vyn::serial::kLockFolders) {
        const std::string path = std::string(folder) + "/" + name;
        auto text = sys.readLockFile(path);
        if (!text) continue;
        // our own lock is ours to know of; a dead process's is stale
        auto pid = vyn::serial::lockFilePid(*text);
        // A stale lock or our own does not end the search; the next folder is still tried.
        if (pid && *pid != sys.self() && sys.alive(*pid)) return LiveLock{*pid, path};
    }
    return std::nullopt;
}

std::map<std::string, Holder> findHolders(HolderSystem &sys,
                                          const std::vector<HolderQuery> &ports) {
    struct Port {
        HolderQuery q;
        std::optional<NodeId> id;
        HolderEvidence e;
    };
    std::vector<Port> seen;
    const long self = sys.self();
    std::optional<std::vector<FlockLine>> flocks;
    bool needWalk = false;
    for (const auto &q : ports) {
        Port p{q, {}, {}};
        p.e.known = q.known;
        // The /dev/ path is used for the lookups only; the result stays keyed by the node as the
        // caller wrote it.
        const std::string node = q.node.find('/') == std::string::npos ? "/dev/" + q.node : q.node;
        if (auto lock = liveLockFile(sys, node)) {
            p.e.lockPid = lock->pid;
            p.e.lockPath = lock->path;
        }
        p.id = sys.stat(node);
        if (!p.e.lockPid && p.id) {
            // Read once, when the first port needs it, and shared by the rest.
            if (!flocks) flocks = parseProcLocks(sys.procLocks());
            // A flock belongs to the node's inode, so the match is on the file system's device and
            // the inode, not on rdev. If several lines match, the last one stays.
            for (const auto &f : *flocks)
                if (makedev(f.major, f.minor) == p.id->dev && f.inode == p.id->ino && f.pid != self)
                    p.e.flockPid = f.pid;
            // The walk reads the descriptors of every process, so it is done only if some
            // character device is still unexplained.
            needWalk = needWalk || (!p.e.flockPid && p.id->charDevice);
        }
        seen.push_back(std::move(p));
    }
    if (needWalk) {
        bool unreadable = false;
        std::vector<std::pair<long, std::vector<NodeId>>> open;
        for (long pid : sys.processes()) {
            if (pid == self) continue;
            auto files = sys.openFiles(pid);
            if (!files)
                unreadable = true;
            else if (!files->empty())
                open.emplace_back(pid, std::move(*files));
        }
        // The program that ran us (a shell, a test) keeps what it has open
        // while it waits: another opener is the likelier holder.
        std::vector<long> ancestors;
        // Stops at init or at an unknown parent (0); the limit of 64 ends the climb even if the
        // parent links change while they are read.
        for (long pid = sys.parentOf(self); pid > 1 && ancestors.size() < 64;
             pid = sys.parentOf(pid))
            ancestors.push_back(pid);
        // chooseHolder takes the first opener, so order decides: with our shell 100 and minicom
        // 200 both on the port, the list becomes 200, 100. The others keep their order among
        // themselves.
        std::stable_partition(open.begin(), open.end(), [&](const auto &o) {
            return std::find(ancestors.begin(), ancestors.end(), o.first) == ancestors.end();
        });
        for (auto &p : seen) {
            if (p.e.lockPid || p.e.flockPid || !p.id || !p.id->charDevice) continue;
            p.e.someFoldersUnreadable = unreadable;
            // Comparing rdev as well finds a process that opened the same device through another
            // node.
            for (const auto &[pid, files] : open)
                for (const auto &f : files)
                    if ((f.dev == p.id->dev && f.ino == p.id->ino) ||
                        (f.charDevice && f.rdev == p.id->rdev)) {
                        // One entry per process, however many descriptors it has on the port.
                        p.e.openers.push_back(pid);
                        break;
                    }
        }
    }
    std::map<std::string, Holder> out;
    for (const auto &p : seen) {
        auto h = chooseHolder(p.e);
        if (!h) continue;
        if (h->pid && *h->pid > 0) {
            // If the process has ended or cannot be read, the pid stays and the command remains
            // empty.
            if (auto facts = sys.process(*h->pid)) {
                h->command = facts->command;
                h->user = facts->user;
            }
        }
        out[p.q.node] = std::move(*h);
    }
    return out;
}

std::string heldMessage(const HeldPort &h) {
    // a descriptor alone does not keep the library from asking the port
    const bool asked = h.holder.how == "open descriptor";
    return h.transport + " search: " + printable(h.port) +
           (asked ? " was not listed: held by " : " was not asked: held by ") +
           describeHolder(h.holder);
}

nlohmann::json heldJson(const std::vector<HeldPort> &held) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto &h : held)
        a.push_back({{"transport", h.transport},
                     {"port", h.port},
                     {"holder", holderJson(h.holder)},
                     {"message", heldMessage(h)}});
    return a;
}

}  // namespace vyn::cli
