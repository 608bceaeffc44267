/*
 * Runs terminal searches through a Backend and turns their results into SearchOutcome values. One
 * template holds the grow-and-retry loop for the three transports; runSearch gives it the record
 * type, the call and the conversion, and runAll runs the IP search beside the two serial ones.
 * readActivated has a retry loop of its own, since its call takes the size by value and cannot
 * report the room it needs.
 */
#include "runner.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace vyn::cli {

namespace {

template <class Record, class Call, class Convert>
SearchOutcome searchWith(Transport t, const RunLimits &limits, Call call, Convert convert) {
    SearchOutcome o;
    o.transport = t;
    const bool ip = t == Transport::Ip;
    // A start of 0 becomes 1 and one above maxRecords is cut to it. maxRecords itself must be at
    // least 1, because std::clamp is undefined when its bounds are reversed.
    unsigned records =
        std::clamp(ip ? limits.ipInitialRecords : limits.initialRecords, 1u, limits.maxRecords);
    // Only serial searches count attempts. The IP loop ends because its room doubles until it
    // passes maxRecords: 32, 64 and so on to 4096 makes eight calls.
    for (int attempt = 1; ip || attempt <= limits.maxAttempts; ++attempt) {
        if (ip && attempt > 1 && limits.sleep) limits.sleep(limits.ipSettle);
        // zeroed: the IP search leaves UseSsl of unmarked records as given
        std::vector<Record> buffer(records);
        unsigned int size = static_cast<unsigned int>(records * sizeof(Record));
        int count = -1;
        o.attempts = attempt;
        o.code = call(buffer.data(), &size, &count);
        if (o.code == VYN_OK) {
            if (count < 0 || static_cast<unsigned>(count) > records) {
                // a count the array cannot hold: trust nothing of it
                o.code = -1;
                return o;
            }
            for (int i = 0; i < count; ++i) o.terminals.push_back(convert(buffer[i]));
            return o;
        }
        if (o.code != VYN_ERR_BUFFER_TOO_SMALL) return o;
        // the size needed, in whole records; grow anyway should it not be more
        unsigned needed = static_cast<unsigned>((size + sizeof(Record) - 1) / sizeof(Record));
        // The IP search's size only says that more answered than fit.
        unsigned next = needed > records && !ip ? needed : records * 2;
        // If 8 serial records were too few and size asks for ten and a half, needed rounds up to
        // 11. If size asks for 8 or fewer, next is 16, so the loop cannot repeat a call with the
        // same room.
        if (next > limits.maxRecords) break;
        records = next;
    }
    o.gaveUp = true;
    return o;
}

}  // namespace

SearchOutcome runSearch(Backend &b, Transport t, const RunLimits &limits) {
    switch (t) {
        case Transport::Ip:
            return searchWith<IPDevice_t>(
                t, limits,
                [&](IPDevice_t *d, unsigned int *s, int *c) { return b.ipSearch(d, s, c); },
                [](const IPDevice_t &r) { return fromRecord(r); });
        case Transport::Usb:
            return searchWith<SerialDevice_t>(
                t, limits,
                [&](SerialDevice_t *d, unsigned int *s, int *c) { return b.usbSearch(d, s, c); },
                [](const SerialDevice_t &r) { return fromRecord(r, Transport::Usb); });
        case Transport::Rs232:
            return searchWith<SerialDevice_t>(
                t, limits,
                [&](SerialDevice_t *d, unsigned int *s, int *c) { return b.rs232Search(d, s, c); },
                [](const SerialDevice_t &r) { return fromRecord(r, Transport::Rs232); });
    }
    return {};
}

std::vector<SearchOutcome> runAll(Backend &b, const RunLimits &limits,
                                  const std::function<void(Transport)> &onDone) {
    std::vector<SearchOutcome> out(3);
    // An exception that left the thread's function would end the process, so it is carried over
    // and rethrown on the calling thread after the join.
    std::exception_ptr ipFailure;
    std::thread ipThread([&] {
        try {
            out[0] = runSearch(b, Transport::Ip, limits);
            if (onDone) onDone(Transport::Ip);
        } catch (...) {
            ipFailure = std::current_exception();
        }
    });
    try {
        out[1] = runSearch(b, Transport::Usb, limits);
        if (onDone) onDone(Transport::Usb);
        out[2] = runSearch(b, Transport::Rs232, limits);
        if (onDone) onDone(Transport::Rs232);
    } catch (...) {
        // The thread writes to locals of this function and must end before they go. Destroying a
        // joinable std::thread would also call std::terminate.
        ipThread.join();
        throw;
    }
    ipThread.join();
    if (ipFailure) std::rethrow_exception(ipFailure);
    return out;
}

ActivatedOutcome readActivated(Backend &b) {
    ActivatedOutcome o;
    // Sixteenfold steps up to 1 MiB: a 64-byte Name would give 64, 1024, 16384 and 262144. When
    // the last is still too small, the code stays VYN_ERR_BUFFER_TOO_SMALL and the name empty.
    for (unsigned size = sizeof(IPDevice_t::Name); size <= 1u << 20; size *= 16) {
        std::vector<char> name(size, '\0');
        int type = -1;
        o.code = b.activated(name.data(), size, &type);
        if (o.code == VYN_ERR_BUFFER_TOO_SMALL) continue;
        if (o.code == VYN_OK) {
            o.name = fieldText(name.data(), size);
            o.type = type;
        }
        return o;
    }
    return o;
}

std::string typeName(int type) {
    switch (type) {
        case VYN_TYPE_USB:
            return "usb";
        case VYN_TYPE_RS232:
            return "rs232";
        case VYN_TYPE_IP:
            return "ip";
        default:
            return "type " + std::to_string(type);
    }
}

}  // namespace vyn::cli
