/*
 * Translates the library's results into what the tool prints and returns. A result code has no
 * meaning by itself, so it is always paired with the operation that produced it; a search outcome
 * gets its operation from its transport. Messages and exit codes are chosen by two separate
 * functions that test the same pairs, so a newly handled code needs a place in both. Library
 * records become Terminal values through bounded copies of their fixed-width fields.
 */
#include "results.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vyn::cli {

const char *transportName(Transport t) {
    switch (t) {
        case Transport::Ip:
            return "ip";
        case Transport::Usb:
            return "usb";
        case Transport::Rs232:
            return "rs232";
    }
    // Reached only by a value outside the enumeration; callers always get text they can print.
    return "?";
}

Operation searchOperation(Transport t) {
    switch (t) {
        case Transport::Ip:
            return Operation::SearchIp;
        case Transport::Usb:
            return Operation::SearchUsb;
        case Transport::Rs232:
            return Operation::SearchRs232;
    }
    return Operation::SearchIp;
}

namespace {

bool isSerialActivation(Operation op) {
    return op == Operation::ActivateUsb || op == Operation::ActivateRs232;
}

bool isSearch(Operation op) {
    return op == Operation::SearchIp || op == Operation::SearchUsb || op == Operation::SearchRs232;
}

}  // namespace

std::string resultMessage(Operation op, int code) {
    // These two codes mean the same for every operation, so they are settled before the operation
    // is looked at.
    switch (code) {
        case VYN_OK:
            return "success";
        case VYN_ERR_RESOURCES:
            return "the library could not obtain memory or another resource it needed";
        default:
            break;
    }
    // A code not matched for its operation falls through the blocks to the last line, which
    // reports its number.
    if (isSearch(op)) {
        if (code == VYN_ERR_BUFFER_TOO_SMALL)
            return "the search kept finding more terminals than the room it was given; try again";
        if (op == Operation::SearchIp && code == VYN_ERR_SOCKET)
            return "the IP search could not set up its UDP sockets: another program (or another "
                   "search) may hold UDP port 65003; see 'vyn-discover doctor'";
        if (op == Operation::SearchUsb && code == VYN_ERR_GENERIC)
            return "the USB search could not open the udev device database";
    }
    if (isSerialActivation(op)) {
        switch (code) {
            case VYN_ERR_GENERIC:
                return "the terminal answered without a name, or with one the "
                       "activated-terminal file cannot store (';'): see the log";
            case VYN_ERR_READ_PORT:
                return "the serial port cannot be read";
            case VYN_ERR_NOTHING_RECEIVED:
                return "the terminal sent nothing: check that it is on, connected to this port, "
                       "and not in use by another program";
            case VYN_ERR_OPEN_PORT:
                return "the serial port cannot be opened (no such device, no permission, or "
                       "held by another program: see the log and 'vyn-discover doctor')";
            case VYN_ERR_WRITE_PORT:
                return "the request cannot be written to the serial port";
            // Leaves the switch, not the function: VYN_ERR_WRITE_FILE after a serial activation is
            // handled by the check that follows, shared with IP activation.
            default:
                break;
        }
    }
    if (code == VYN_ERR_WRITE_FILE && (op == Operation::ActivateIp || isSerialActivation(op)))
        return "the activated-terminal file ~/.QuenduroMarquetile/MarquetileLinux.txt cannot be "
               "written";
    if (op == Operation::GetActivated) {
        if (code == VYN_ERR_READ_FILE)
            return "no terminal is activated (the activated-terminal file cannot be read)";
        if (code == VYN_ERR_BUFFER_TOO_SMALL) return "the stored terminal name is too long";
        if (code == VYN_ERR_GENERIC) return "the library refused the request (null argument)";
    }
    return "the library returned the unexpected result " + std::to_string(code);
}

// The same code can lead to different exits: VYN_ERR_GENERIC gives kExitNoUdev for a USB search,
// kExitNoAnswer for a serial activation and kExitInternal for reading the activated terminal.
// Pairs not named here end as kExitInternal.
int exitCodeFor(Operation op, int code) {
    if (code == VYN_OK) return kExitOk;
    if (code == VYN_ERR_RESOURCES) return kExitResources;
    if (op == Operation::SearchIp && code == VYN_ERR_SOCKET) return kExitIpSocket;
    if (op == Operation::SearchUsb && code == VYN_ERR_GENERIC) return kExitNoUdev;
    if (isSerialActivation(op)) {
        switch (code) {
            case VYN_ERR_GENERIC:
            case VYN_ERR_READ_PORT:
            case VYN_ERR_NOTHING_RECEIVED:
                return kExitNoAnswer;
            case VYN_ERR_OPEN_PORT:
            case VYN_ERR_WRITE_PORT:
                return kExitPort;
            default:
                break;
        }
    }
    if (code == VYN_ERR_WRITE_FILE && (op == Operation::ActivateIp || isSerialActivation(op)))
        return kExitStoreWrite;
    if (op == Operation::GetActivated && code == VYN_ERR_READ_FILE) return kExitNotActivated;
    return kExitInternal;
}

std::string outcomeMessage(const SearchOutcome &o) {
    // gaveUp is tested before the code, so a search that ran out of tries is explained as one that
    // kept finding more terminals than fit, whatever code it carries.
    if (o.gaveUp) return resultMessage(searchOperation(o.transport), VYN_ERR_BUFFER_TOO_SMALL);
    return resultMessage(searchOperation(o.transport), o.code);
}

int outcomeExitCode(const SearchOutcome &o) {
    if (o.gaveUp) return kExitInternal;
    return exitCodeFor(searchOperation(o.transport), o.code);
}

int combinedExitCode(const std::vector<SearchOutcome> &outcomes) {
    // Order decides, not severity: if IP succeeded, USB had no udev and RS232 ran out of
    // resources, in that order, the result is kExitNoUdev. An empty list counts as success.
    for (const auto &o : outcomes)
        if (!o.ok()) return outcomeExitCode(o);
    return kExitOk;
}

std::string fieldText(const char *field, std::size_t width) {
    // strnlen stops at the first NUL or at width, so a field filled to its last byte is taken
    // whole.
    return std::string(field, strnlen(field, width));
}

Terminal fromRecord(const IPDevice_t &r) {
    Terminal t;
    t.transport = Transport::Ip;
    t.name = fieldText(r.Name, sizeof r.Name);
    t.address = fieldText(r.AddrIP, sizeof r.AddrIP);
    t.mac = fieldText(r.AddrMAC, sizeof r.AddrMAC);
    // Only the value 1 counts as activated; any other number is read as not activated.
    t.activated = r.Activated == 1;
    t.useSsl = r.UseSsl;
    return t;
}

// The record does not tell USB from RS232, so the caller passes the transport. The vendor, product
// and place of the terminal are not filled from it and stay empty.
Terminal fromRecord(const SerialDevice_t &r, Transport tr) {
    Terminal t;
    t.transport = tr;
    t.name = fieldText(r.Name, sizeof r.Name);
    t.address = fieldText(r.Port, sizeof r.Port);
    t.alias = fieldText(r.Alias, sizeof r.Alias);
    t.activated = r.Activated == 1;
    return t;
}

}  // namespace vyn::cli
