/*
 * Turns rounds of search results into appeared and disappeared events and formats them as text or
 * JSON. Tracker::feed compares a successful round with the terminals it remembers, ages those that
 * did not answer and then replaces its memory. It takes no lock, so a tracker must not be fed from
 * two threads at once.
 */
#include "watch.h"

#include <ctime>

namespace vyn::cli {

namespace {

bool sameTerminal(const Terminal &a, const Terminal &b) {
    return a.transport == b.transport && a.address == b.address && a.name == b.name;
}

}  // namespace

std::vector<Change> Tracker::feed(bool ok, const std::vector<Terminal> &found,
                                  WallClock::time_point seen) {
    std::vector<Change> out;
    if (!ok) return out;
    std::vector<bool> answered(known_.size(), false);
    std::vector<Known> added;
    for (const auto &t : found) {
        bool old = false;
        for (std::size_t i = 0; i < known_.size(); ++i)
            if (sameTerminal(known_[i].terminal, t)) {
                answered[i] = true;
                known_[i].terminal = t;
                known_[i].missed = 0;
                old = true;
            }
        // The same terminal can be listed twice in one round. A new one is then added once, with
        // the fields of its first entry; for a known one the last entry wins.
        bool twice = false;
        for (const auto &k : added) twice = twice || sameTerminal(k.terminal, t);
        if (!old && !twice) added.push_back({t, 0});
    }
    // the disappearances first, so a terminal that moved reads as gone, then come
    std::vector<Known> kept;
    for (std::size_t i = 0; i < known_.size(); ++i) {
        Known &k = known_[i];
        // The count rises only when there was no answer. With a limit of 2, the first missed round
        // gives 1 and keeps the terminal, and the second gives 2 and reports it gone.
        if (!answered[i] && ++k.missed >= missLimit_) {
            out.push_back(
                {false, k.terminal, seen, k.terminal.transport == Transport::Ip ? k.missed : 0});
            continue;
        }
        kept.push_back(std::move(k));
    }
    for (auto &k : added) {
        // The event copies the terminal, so it must be built before the next line moves k away.
        out.push_back({true, k.terminal, seen, 0});
        kept.push_back(std::move(k));
    }
    known_ = std::move(kept);
    return out;
}

std::string isoUtc(WallClock::time_point t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // floor, also before 1970
    long long secs = ms / 1000, milli = ms % 1000;
    // Division rounds toward zero, so -1 ms gives 0 s and -1 ms. The correction makes that -1 s
    // and 999 ms, printed as 23:59:59.999 on the last day of 1969.
    if (milli < 0) {
        milli += 1000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!gmtime_r(&tt, &tm)) return "";
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    if (n == 0) return "";
    // With milli between 0 and 999 the tail is five characters and a zero.
    char tail[8];
    std::snprintf(tail, sizeof tail, ".%03lldZ", milli);
    return std::string(buf, n) + tail;
}

std::string formatChange(const Change &c) {
    const Terminal &t = c.terminal;
    std::string line = isoUtc(c.seen) + (c.added ? " + " : " - ");
    line += transportName(t.transport);
    line += "  " + printable(t.name) + "  " + printable(t.address);
    const std::string &extra = t.transport == Transport::Ip ? t.mac : t.alias;
    if (!extra.empty()) line += "  " + printable(extra);
    if (t.activated) line += "  (activated)";
    if (c.missedRounds > 0)
        line += "  (no answer in " + std::to_string(c.missedRounds) + " rounds)";
    return line;
}

nlohmann::json changeJson(const Change &c) {
    nlohmann::json j = {{"event", c.added ? "appeared" : "disappeared"},
                        {"terminal", toJson(c.terminal)},
                        {"seen", isoUtc(c.seen)}};
    if (c.missedRounds > 0) j["missedRounds"] = c.missedRounds;
    return j;
}

}  // namespace vyn::cli
