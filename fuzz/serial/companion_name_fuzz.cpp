// The name a serial terminal reports: whatever bytes a device sends in reply
// to "ATI\r" (at most 255 of them reach the extraction). Compared with a
// literal reading of the rule: up to the first NUL, every CR removed, then
// every LF, then cut before the first "OK".
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "serial/companion.h"

namespace {

std::string referenceName(std::string reply) {
    reply = reply.substr(0, reply.find('\0'));
    std::string noCr;
    for (char c : reply) {
        if (c != '\r') noCr += c;
    }
    std::string noLf;
    for (char c : noCr) {
        if (c != '\n') noLf += c;
    }
    return noLf.substr(0, noLf.find("OK"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string reply(reinterpret_cast<const char *>(data), size);
    const std::string name = vyn::serial::extractCompanionName(reply);
    FUZZ_CHECK(name == referenceName(reply));
    FUZZ_CHECK(name.find('\0') == std::string::npos);
    FUZZ_CHECK(name.find("OK") == std::string::npos);
    return 0;
}
