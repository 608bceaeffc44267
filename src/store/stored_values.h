// What the writers of the activated-terminal file may store, so that every
// activation reported as done reads back as it was written.
//
//  - A value holding ";", a line break (LF or CR) or a NUL is refused rather
//    than stored: the file's grammar has no escape, so ";" would cut the
//    value and start a false key, a line break would split the one line that
//    line-oriented readers of the file take, and a NUL would end the text of
//    a reader in C. An encoding could carry them, but it would have to mark
//    encoded values, which a file written by other software (or read by it)
//    does not know. "=" is stored as it is: a value ends only at ";", so it
//    reads back whole.
//  - A serial port is given as its name below /dev ("ttyS1", "serial/by-id/x")
//    or as that name's full path ("/dev/ttyS1", what the RS232 search's Port
//    holds); both give the device path "/dev/" + name. A value that leaves
//    /dev (an absolute path elsewhere, a ".." component) gives none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyn::store {

// False when value holds ";", "\n", "\r" or a NUL.
bool readsBack(std::string_view value);

// "/dev/" + the port's name, or nullopt when the port leaves /dev.
std::optional<std::string> devicePathOfPort(std::string_view port);

}  // namespace vyn::store
