// A spinner on standard error while searches run. Off unless standard error is
// a terminal, so pipes and logs never receive it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vyn::cli {

class Progress {
  public:
    Progress(bool enabled, std::string label);
    ~Progress();  // clears the line
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    void setLabel(std::string label);

  private:
    void run();
    bool enabled_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string label_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace vyn::cli
