// The diagnostic log and the library-wide globals, internal to the library.
#pragma once

#include <cstdio>
#include <list>
#include <map>
#include <string>

// printf-style; one line with the "99.99.00 hh:mm:ss dd/mm/yyyy\t" prefix, flushed.
// Does nothing while no log is open. Safe to call from several threads.
void LogMessage(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Authorized USB identifiers ("VID_xxxx&PID_xxxx"), created by the load hook.
extern std::list<std::string> *g_vid_pid_list __attribute__((visibility("default")));
// Product identifier text -> udev alias, filled by the alias step of the USB search.
extern std::map<std::string, std::string> portSymb __attribute__((visibility("default")));

namespace vyn::frame {

// Opens path for the log the way "w+" would (create, truncate, read/write) but
// refuses a final symbolic link and anything that is not a regular file owned
// by the real user. Returns null on any refusal or failure.
std::FILE *openLogFile(const char *path);

// Formats the line prefix for the given local time into out (at least 32 bytes).
// Returns the number of characters written.
int formatLogPrefix(char *out, std::size_t outSize, int hour, int minute, int second, int day,
                    int month, int year);

}  // namespace vyn::frame
