// The owners of an open descriptor and of an open stream, for every part that
// opens files: each closes on every way out of its scope, so no path can leave
// one open.
//
// Header-only and without any include of the library: every room may use it.
// (The log keeps its own few lines: it stands on no other file.)
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace vyn::frame {

// One descriptor, or none (-1). The close at the end of the scope keeps
// errno, so a caller may still report the call that failed before it; a
// caller that must know whether the close itself failed (a write that only
// the close reports) calls close().
class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes it now: close(2)'s result, 0 when none was open.
    int close() noexcept {
        const int fd = release();
        return fd < 0 ? 0 : ::close(fd);
    }

  private:
    void reset() noexcept {
        if (fd_ < 0) return;
        const int kept = errno;
        ::close(fd_);
        fd_ = -1;
        errno = kept;
    }

    int fd_ = -1;
};

struct FileCloser {
    void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
// One stream, closed with fclose.
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace vyn::frame
