// The diagnostic log, internal to the library. Every part of the library may
// use it; it uses none of them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// printf-style; one line with the "99.99.00 hh:mm:ss dd/mm/yyyy\t" prefix, flushed.
// Does nothing while no log is open. Safe to call from several threads: the
// line is formatted whole and written in one piece under the stream's lock, so
// lines of different threads never interleave. Never throws.
// Text that comes from outside the library (a device's reply, a file's lines,
// a caller's port name) goes in through vyn::frame::LogText, never raw.
void LogMessage(const char *format, ...) __attribute__((format(printf, 1, 2)));

namespace vyn::frame {

// Outside text made fit for one log line: every byte below 0x20 and 0x7F
// becomes \r, \n, \t or \xHH, a backslash becomes \\, every other byte
// (0x80 and up too) stays. So a device's CR LF cannot split a line, nor its
// text forge one. The C-string forms stop at the first NUL (as "%s" would);
// a null pointer gives "(null)". Never throws: if the escaped text does not
// fit the object's own buffer and no memory can be had, it is cut there.
class LogText {
  public:
    explicit LogText(const char *text) noexcept;
    LogText(const char *text, std::size_t length) noexcept;
    explicit LogText(const std::string &text) noexcept : LogText(text.data(), text.size()) {}
    ~LogText();
    LogText(const LogText &) = delete;
    LogText &operator=(const LogText &) = delete;
    const char *c_str() const noexcept { return heap_ ? heap_ : local_; }

  private:
    char local_[256];
    char *heap_ = nullptr;
};

// Opens path for the log the way "w+" would (create, truncate, read/write) but
// refuses a final symbolic link and anything that is not a regular file owned
// by the real user. Returns null on any refusal or failure.
std::FILE *openLogFile(const char *path);

// Formats the line prefix for the given local time into out (at least 32 bytes).
// Returns the number of characters written.
int formatLogPrefix(char *out, std::size_t outSize, int hour, int minute, int second, int day,
                    int month, int year);

}  // namespace vyn::frame
