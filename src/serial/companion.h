// Serial name query ("ATI\r" -> name before "OK") and background queries.
// Internal to the library: nothing here is exported.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

#include "VynUtilities.h"

namespace vyn::serial {

// stopGetCompanionName's result for a null handle; the query codes are the
// exported ones.
inline constexpr int kNoQueryHandle = 12;

// Result codes of getCompanionName: VYN_OK name read, VYN_ERR_GENERIC reply
// without name, VYN_ERR_READ_PORT read failed, VYN_ERR_NOTHING_RECEIVED nothing
// received, VYN_ERR_OPEN_PORT cannot open / not a character device,
// VYN_ERR_WRITE_PORT cannot write the request.
// The device is opened close-on-exec; anything but a character device is
// refused with 9 before a byte is written; the line settings read at the start
// are put back (HUPCL cleared) before the close. The wait uses ppoll, so any
// descriptor number works. The system calls sit behind serial/tty.h.
int getCompanionName(const char *devicePath, std::string &name);

// The name taken from a reply's text: every CR removed, then every LF, then
// the text cut before the first "OK". Stops at the first NUL byte.
std::string extractCompanionName(std::string_view reply);

// One background query; every field zero/null when allocated.
struct CompNameHandler_t {
    char *devicePath;
    char *name;
    char *productId;
    char *vendorId;
    int status;
    pthread_t thread;
};

// A null handle place is ignored. A query thread that runs out of memory
// stores VYN_ERR_RESOURCES as its status.
void startGetCompanionName(CompNameHandler_t **handle, std::string devicePath);
int stopGetCompanionName(CompNameHandler_t *handle, std::string &text);  // kNoQueryHandle: null
void releaseGetCompanionName(CompNameHandler_t **handle);
void *getCompanionNameTask(void *handle);

}  // namespace vyn::serial
