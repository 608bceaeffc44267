/*
 * Reads a whole file into a string, and writes a string to a file that is created or truncated
 * first, throwing if a step of the write fails.
 */
#include "testkit/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vyn::test {

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string &path, const std::string &text, mode_t mode) {
    const auto fail = [&] {
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    };
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) fail();
    // write() may take only part of the text, so the loop goes on from there.
    for (std::size_t off = 0; off < text.size();) {
        const ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // close() may overwrite errno, and the message must carry the reason the write failed.
            const int kept = errno;
            close(fd);
            errno = kept;
            fail();
        }
        off += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0) fail();
}

}  // namespace vyn::test
