// Serial name query ("ATI\r" -> name before "OK"), run over the exchange
// of serial/exchange.h; the background queries that run it are in
// serial/background.h.
// Internal to the library: nothing here is exported.
#pragma once

#include <string>

#include "VynUtilities.h"
#include "serial/exchange.h"  // extractCompanionName, the exchange's parts

namespace vyn::serial {

// Result codes of getCompanionName: VYN_OK name read, VYN_ERR_GENERIC reply
// without name, VYN_ERR_READ_PORT read failed, VYN_ERR_NOTHING_RECEIVED nothing
// received, VYN_ERR_OPEN_PORT cannot open / not a character device / held by
// another program (serial/port_lock.h), VYN_ERR_WRITE_PORT cannot write the
// request.
// The device is opened close-on-exec; anything but a character device is
// refused with 9 before a byte is written; the line settings read at the start
// are put back (HUPCL cleared) before the close. A held port gets no byte;
// a free one is held (flock, exclusive mode) while it is asked. The wait uses ppoll, so any
// descriptor number works. The system calls sit behind serial/tty.h.
int getCompanionName(const char *devicePath, std::string &name);

}  // namespace vyn::serial
