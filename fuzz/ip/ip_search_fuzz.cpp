// The whole IP search over a network whose every answer comes from the input:
// the interface list, failing sockets and sends, the waits, and the datagrams
// (well-formed replies with any name and MAC length, or raw bytes), plus an
// activated-terminal file of any content in the (sandbox) home. Checked: the
// result is one of the search's, it waits in at most capacity + 5 slots,
// requests go only to the listed broadcast addresses, every socket is closed
// once, at most capacity + 5 datagrams are queued while the requests go out,
// and the caller's records and counters follow the buffer contract
// (unique, NUL-terminated names; at most one record marked, and only the one
// the file names with type 3).
#include <fuzzer/FuzzedDataProvider.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VynUtilities.h"
#include "fuzz_check.h"
#include "ip/ip_search.h"
#include "ip/udp_socket.h"
#include "store/store.h"
#include "testkit/bytes.h"

namespace {

// Set once by LLVMFuzzerInitialize; writeActivated then replaces the file there for each input,
// before the search runs.
std::string g_activatedPath;
// Names that replies and the activated file both draw from, so that marking is reached.
const char *const kNames[] = {"T1", "T2", "T3"};

// Builds the serialized part first, because the frame's length field counts only those bytes: a
// 4-byte length, 00 01, then the part itself. Root tag, child tags and length can each be drawn
// wrong, so refused replies occur beside accepted ones.
std::vector<unsigned char> replyDatagram(FuzzedDataProvider &in) {
    std::vector<unsigned char> s = {0x00, 0x01, 0x00, 0x00};
    auto record = [&](uint32_t tag, const std::string &data) {
        vyn::test::putRecord(s, tag, reinterpret_cast<const unsigned char *>(data.data()),
                             data.size());
    };
    record(in.ConsumeBool() ? 1 : in.ConsumeIntegral<uint8_t>(), "");
    s.push_back(0x82);
    const int children = in.ConsumeIntegralInRange<int>(0, 3);
    for (int c = 0; c < children; ++c) {
        const uint32_t tag =
            in.ConsumeBool() ? 0x11 : (in.ConsumeBool() ? 0x12 : in.ConsumeIntegral<uint8_t>());
        // A small pool of names makes several replies carry the same one, which the unique-name
        // check needs. The optional NUL gives the same C string in a longer record: "T1" as 2 or 3
        // bytes.
        if (tag == 0x11 && in.ConsumeBool()) {
            std::string known = kNames[in.ConsumeIntegralInRange<int>(0, 2)];
            if (in.ConsumeBool()) known.push_back('\0');
            record(tag, known);
        } else {
            // Up to 300 bytes, so that data can outgrow both the 248-byte name field and a 6-byte
            // MAC.
            record(tag, in.ConsumeRandomLengthString(300));
        }
    }
    s.push_back(0x83);
    s.push_back(0xFF);
    std::vector<unsigned char> d;
    // Now and then the length is one too large and no longer matches the bytes that follow.
    const uint32_t length =
        static_cast<uint32_t>(s.size()) + (in.ConsumeIntegralInRange<int>(0, 9) == 0 ? 1 : 0);
    // Lowest byte first: a length of 300 (0x12C) becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<unsigned char>(length >> (8 * i)));
    d.push_back(0x00);
    d.push_back(0x01);
    d.insert(d.end(), s.begin(), s.end());
    return d;
}

// Replaces the system's network calls: each method checks its arguments and the order of calls,
// then draws its outcome from the provider the test also uses, so one input replays one run. Once
// the input is used up, ranges yield their lower bound; openUdp and receiveFrom then fail, and
// waitReadable reports errors.
class FuzzNet final : public vyn::ip::NetOps {
  public:
    explicit FuzzNet(FuzzedDataProvider &in) : in_(in) {}

    int openUdp() override {
        if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) return fail();
        // Numbers start at 100 and are not reused within a run, so using or closing a socket after
        // its close cannot be mistaken for work on a newer one.
        const int fd = 100 + opened_++;
        open_.insert(fd);
        return fd;
    }
    int close(int fd) override {
        FUZZ_CHECK(open_.erase(fd) == 1);
        return 0;
    }
    int bindAnyAddress(int fd, std::uint16_t port) override {
        FUZZ_CHECK(open_.count(fd) == 1 && port == 65003);
        return in_.ConsumeIntegralInRange<int>(0, 15) == 0 ? fail() : 0;
    }
    int enableBroadcast(int fd) override {
        FUZZ_CHECK(open_.count(fd) == 1);
        return in_.ConsumeBool() ? 0 : fail();
    }
    int setNonBlocking(int fd) override {
        FUZZ_CHECK(open_.count(fd) == 1);
        // Set before the outcome is drawn: even a failed call starts the listening phase, after
        // which waits are counted and growReceiveBuffer is no longer accepted.
        listening_ = true;
        return in_.ConsumeBool() ? 0 : fail();
    }
    int growReceiveBuffer(int fd, int bytes) override {
        FUZZ_CHECK(open_.count(fd) == 1 && bytes > 0 && !listening_);
        return in_.ConsumeBool() ? 0 : fail();
    }
    int listInterfaces(std::vector<vyn::ip::InterfaceEntry> &out) override {
        // A failure leaves both the list and allowed_ as they were, so any send that relies on
        // this call would break the check in sendTo.
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) return fail();
        const int n = in_.ConsumeIntegralInRange<int>(0, 4);
        for (int i = 0; i < n; ++i) {
            vyn::ip::InterfaceEntry e;
            e.hasAddress = in_.ConsumeIntegralInRange<int>(0, 7) != 0;
            e.family = in_.ConsumeBool() ? AF_INET : (in_.ConsumeBool() ? AF_INET6 : AF_PACKET);
            e.flags = in_.ConsumeBool() ? IFF_LOOPBACK : IFF_BROADCAST | IFF_UP;
            e.hasBroadcast = in_.ConsumeIntegralInRange<int>(0, 7) != 0;
            e.broadcast = in_.ConsumeIntegral<uint32_t>();
            out.push_back(e);
            // The test's own statement of which interfaces may be asked: IPv4, not loopback, with
            // an address and a broadcast address. Two interfaces sharing a broadcast address make
            // one entry, and sendTo accepts repeated sends to it.
            if (e.hasAddress && e.family == AF_INET && !(e.flags & IFF_LOOPBACK) &&
                e.hasBroadcast) {
                allowed_.insert(e.broadcast);
            }
        }
        return 0;
    }
    ssize_t sendTo(int fd, const void *bytes, std::size_t n, std::uint32_t address,
                   std::uint16_t port) override {
        FUZZ_CHECK(open_.count(fd) == 1 && port == 65004 && n == 35 && bytes != nullptr);
        FUZZ_CHECK(allowed_.count(address) == 1);
        return in_.ConsumeIntegralInRange<int>(0, 7) == 0 ? fail() : static_cast<ssize_t>(n);
    }
    // Time is simulated: only this method and waitReadable move the clock, so a run spends no real
    // time waiting.
    void sleepMicroseconds(long us) override {
        FUZZ_CHECK(us > 0 && us <= 10000);
        now_ += us;
    }
    long long nowMicroseconds() override { return now_; }
    int waitReadable(int fd, long timeoutUs) override {
        FUZZ_CHECK(open_.count(fd) == 1 && timeoutUs > 0 && timeoutUs <= 10000);
        if (listening_) ++waits_;
        // -1 is an error, 0 a timeout, and 1 to 3 mean readable, which makes that the likeliest
        // outcome.
        const int r = in_.ConsumeIntegralInRange<int>(-1, 3);
        if (r < 0) {
            // Even a failed wait costs a microsecond, so a caller that retries until a deadline
            // gets there in the end.
            now_ += 1;
            return fail();
        }
        if (r == 0) {
            now_ += timeoutUs;
            return 0;
        }
        // Data may arrive at once, at the very end of the timeout or anywhere between.
        now_ += in_.ConsumeIntegralInRange<long>(0, timeoutUs);
        return 1;
    }
    ssize_t receiveWaiting(int fd, void *bytes, std::size_t n, std::uint32_t *source) override {
        if (in_.ConsumeIntegralInRange<int>(0, 3) == 0) {
            errno = EAGAIN;
            return -1;
        }
        // The drawn errno may itself be EAGAIN or EINTR, which is why the count below looks at
        // errno and not just at the -1. An empty datagram returns 0 and counts as queued.
        const ssize_t got = receiveFrom(fd, bytes, n, source);
        // What the search queues: a datagram, or an error other than "nothing waiting".
        if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ++queued_;
        return got;
    }
    ssize_t receiveFrom(int fd, void *bytes, std::size_t n, std::uint32_t *source) override {
        FUZZ_CHECK(open_.count(fd) == 1 && n == 512);
        // The caller must clear the whole buffer before each receive; otherwise bytes of an
        // earlier datagram could remain behind a shorter one.
        for (std::size_t i = 0; i < n; ++i) FUZZ_CHECK(static_cast<unsigned char *>(bytes)[i] == 0);
        if (in_.ConsumeIntegralInRange<int>(0, 31) == 0) return fail();
        *source = in_.ConsumeIntegral<uint32_t>();
        std::vector<unsigned char> d;
        if (in_.ConsumeBool()) {
            d = replyDatagram(in_);
        } else {
            const std::string raw = in_.ConsumeRandomLengthString(600);
            d.assign(raw.begin(), raw.end());
        }
        const std::size_t got =
            d.size() < n ? d.size() : n;  // what recvfrom keeps of a longer datagram
        // An empty vector may hand out a null pointer, which memcpy must not get even for zero
        // bytes.
        if (got != 0) std::memcpy(bytes, d.data(), got);
        return static_cast<ssize_t>(got);
    }

    std::set<int> open_;
    int opened_ = 0;
    std::uint64_t waits_ = 0;   // in the listening slots
    std::uint64_t queued_ = 0;  // datagrams and errors taken into the search's queue

  private:
    bool listening_ = false;
    long long now_ = 0;
    // 1 to 133 spans the Linux error numbers, so retryable ones such as EINTR turn up as well as
    // lasting ones. Never 0, so a failure always carries an error.
    int fail() {
        errno = in_.ConsumeIntegralInRange<int>(1, 133);
        return -1;
    }
    FuzzedDataProvider &in_;
    std::set<std::uint32_t> allowed_;
};

// Opening with "w" empties the file, so nothing of the previous input survives, and closing it
// flushes the content before the search reads it. Writing by size lets NUL bytes through.
void writeActivated(const std::string &content) {
    std::FILE *f = std::fopen(g_activatedPath.c_str(), "we");
    FUZZ_CHECK(f != nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setVynUtilitiesLogPath("/dev/null", 9);        // a line per failed call would fill the tmpfs
    const auto home = vyn::store::realUserHome();  // a private tmpfs: the guard checked it
    FUZZ_CHECK(home.has_value());
    // The directory may already exist. If it cannot be made, the check on fopen in writeActivated
    // stops the first run.
    mkdir((*home + vyn::store::kDirSuffix).c_str(), 0700);
    g_activatedPath = *home + vyn::store::kFileSuffix;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::string activated;
    if (in.ConsumeBool()) {
        // Only type 3 can mark a record, so 2 and 4 test the refusal. The random UseSsl text may
        // contain ';' or '=' and so add or change keys.
        activated = std::string("AddrIP=x;Name=") + kNames[in.ConsumeIntegralInRange<int>(0, 2)] +
                    ";Type=" + std::to_string(in.ConsumeIntegralInRange<int>(2, 4)) +
                    ";UseSsl=" + in.ConsumeRandomLengthString(12) + ";\n";
    } else {
        activated = in.ConsumeRandomLengthString(200);
    }
    writeActivated(activated);
    // Expectations come from parsing the finished text, not from the values drawn above, so
    // separators inside the random part are taken into account.
    const auto table = vyn::store::parseKeyValues(activated);
    const auto name = table.find("Name");
    const auto type = table.find("Type");
    // 247 characters are the most that fit the 248-byte Name field with its NUL; a longer name can
    // equal no record.
    const bool canMark = name != table.end() && name->second.size() <= 247 && type != table.end() &&
                         vyn::store::parseDecimalInt(type->second) == 3;

    IPDevice_t devices[8];
    // An int left alone reads 0x5a5a5a5a, which shows later what the search did not write.
    std::memset(devices, 0x5a, sizeof devices);
    const bool nullArray = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    // Includes sizes that are not a whole number of records. The extra bytes must stay below one
    // record, or the search would be told of more than the 8 that exist.
    const unsigned given = in.ConsumeIntegralInRange<unsigned>(0, sizeof devices + 295);
    unsigned sizeArg = given;
    // No search can find -7 terminals, so this value surviving proves that count was not written.
    int count = -7;
    FuzzNet net(in);
    const int result =
        vyn::ip::searchIpDevices(net, nullArray ? nullptr : devices, &sizeArg, &count);

    FUZZ_CHECK(net.open_.empty());
    const std::uint64_t capacity = nullArray ? 0 : given / sizeof(IPDevice_t);
    FUZZ_CHECK(net.queued_ <= capacity + 5);
    // Every slot takes a queued datagram or, with none left, waits on the socket.
    FUZZ_CHECK(net.waits_ == 0 || net.waits_ + net.queued_ <= capacity + 5);
    switch (result) {
        case VYN_ERR_SOCKET:
            FUZZ_CHECK(sizeArg == given && count == -7);
            break;
        case VYN_ERR_BUFFER_TOO_SMALL:
            // The size asked for must be whole records and more than was given: with room for 3,
            // at least 4. With no room at all, any whole number passes, even 0.
            FUZZ_CHECK(count == -7 && sizeArg % sizeof(IPDevice_t) == 0);
            FUZZ_CHECK(sizeArg / sizeof(IPDevice_t) > capacity || capacity == 0);
            break;
        case VYN_OK: {
            FUZZ_CHECK(sizeArg == given && count >= 0 &&
                       static_cast<std::uint64_t>(count) <= capacity);
            std::set<std::string> names;
            int marked = 0;
            const auto useSsl = table.find("UseSsl");
            // Empty when the key is missing or is not a number; a marked record must then keep the
            // caller's UseSsl.
            const std::optional<int> ssl =
                useSsl == table.end() ? std::nullopt : vyn::store::parseDecimalInt(useSsl->second);
            for (int i = 0; i < count; ++i) {
                const IPDevice_t &d = devices[i];
                // Checked first, because the comparisons and the set below read these fields as C
                // strings.
                FUZZ_CHECK(std::memchr(d.Name, 0, sizeof d.Name) &&
                           std::memchr(d.AddrIP, 0, sizeof d.AddrIP));
                // Six pairs of digits and five separators make 17 characters, required even if the
                // reply carried no MAC.
                FUZZ_CHECK(std::strlen(d.AddrMAC) == 17);
                FUZZ_CHECK(names.insert(d.Name).second);
                FUZZ_CHECK(d.Activated == 0 || d.Activated == 1);
                if (d.Activated) {
                    ++marked;
                    // canMark comes first: it is true only if the file has a Name, so name is not
                    // read at the table's end.
                    FUZZ_CHECK(canMark && name->second == d.Name);
                    FUZZ_CHECK(d.UseSsl == (ssl ? *ssl : 0x5a5a5a5a));
                } else {
                    FUZZ_CHECK(d.UseSsl == 0x5a5a5a5a);  // left as the caller had it
                    // The reverse of the check above: a record bearing the file's name must not be
                    // left unmarked.
                    FUZZ_CHECK(!(canMark && name->second == d.Name));
                }
            }
            FUZZ_CHECK(marked <= 1);
            for (int i = count; i < 8; ++i)
                FUZZ_CHECK(devices[i].Activated == 0x5a5a5a5a);  // nothing past them
            break;
        }
        default:
            // A string literal is never null, so its negation is false: any other result aborts
            // and prints this text.
            FUZZ_CHECK(!"unexpected result of the IP search");
    }
    return 0;
}
