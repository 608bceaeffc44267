// Helpers of the local-port tests: the log as message lines, a private working
// directory (files are written whole with the test kit's writeFile).
#pragma once

#include <string>
#include <vector>

#include "testkit/files.h"

namespace vyn::test {

// The message part (after the tab) of every line of the current log.
std::vector<std::string> logMessages();
// Moves the log to a fresh file named after the running test.
void freshLog();
// Counts the messages equal to text.
int countMessage(const std::vector<std::string> &messages, const std::string &text);

// A fresh directory under the sandbox's /tmp, made the working directory while
// the object lives (the properties file is read from there).
class WorkDir {
  public:
    WorkDir();
    ~WorkDir();
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    const std::string &path() const { return path_; }
    void writeProperties(const std::string &text) const;

  private:
    std::string path_;
    std::string previous_;
};

// A rule file under /etc/udev/rules.d (a private tmpfs in the sandbox) and the
// properties file in dir naming it. The properties key is 13 characters.
void writeRules(const WorkDir &dir, const std::string &fileName, const std::string &rules);

// The activated-terminal file of the real user's home (a tmpfs in the sandbox).
void writeActivated(const std::string &line);
void removeActivated();

}  // namespace vyn::test
