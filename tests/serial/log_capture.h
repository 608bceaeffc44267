// Moves the library's log to a fresh file in the sandbox's /tmp and hands
// back its entries, the line prefix removed. An entry's message may itself
// hold line ends (a terminal's reply), so entries are split at the prefix.
#pragma once

#include <string>
#include <vector>

#include "VynUtilities.h"
#include "testkit/files.h"

namespace vyn::test {

class LogCapture {
  public:
    explicit LogCapture(std::string path = "/tmp/vyn_test_capture.log") : path_(std::move(path)) {
        setVynUtilitiesLogPath(path_.c_str(), static_cast<int>(path_.size()));
    }

    std::string text() const { return readFile(path_); }

    std::vector<std::string> entries() const {
        const std::string t = text();
        const std::string mark = "99.99.00 ";
        std::vector<std::string> out;
        std::size_t at = t.rfind(mark, 0) == 0 ? 0 : std::string::npos;
        while (at != std::string::npos) {
            std::size_t next = t.find("\n" + mark, at);
            std::string entry =
                t.substr(at, next == std::string::npos ? std::string::npos : next - at);
            if (next == std::string::npos && !entry.empty() && entry.back() == '\n')
                entry.pop_back();
            auto tab = entry.find('\t');
            out.push_back(tab == std::string::npos ? entry : entry.substr(tab + 1));
            at = next == std::string::npos ? next : next + 1;
        }
        return out;
    }

  private:
    std::string path_;
};

}  // namespace vyn::test
