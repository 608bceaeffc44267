// Background name queries: the handle and its functions, and the owner of one
// query beside the join it guards. Internal to the library.
#pragma once

#include <pthread.h>

#include <string>
#include <utility>

namespace vyn::serial {

// stopGetCompanionName's result for a null handle; the query codes are the
// exported ones.
inline constexpr int kNoQueryHandle = 12;

// One background query; every field zero/null when allocated.
struct CompNameHandler_t {
    char *devicePath;
    char *name;
    int status;
    pthread_t thread;
};

// A null handle place is ignored. A query thread that runs out of memory
// stores VYN_ERR_RESOURCES as its status.
void startGetCompanionName(CompNameHandler_t **handle, std::string devicePath);
int stopGetCompanionName(CompNameHandler_t *handle, std::string &text);  // kNoQueryHandle: null
void releaseGetCompanionName(CompNameHandler_t **handle);
void *getCompanionNameTask(void *handle);

// One background query from its start to its release. A query that started is
// joined before its handle goes, on every path (an exception unwinding a
// search included), since its thread writes into the handle until it ends.
class PendingQuery {
  public:
    explicit PendingQuery(std::string devicePath) {
        startGetCompanionName(&handle_, std::move(devicePath));
    }
    PendingQuery(PendingQuery &&other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), stopped_(other.stopped_) {}
    PendingQuery(const PendingQuery &) = delete;
    PendingQuery &operator=(const PendingQuery &) = delete;
    PendingQuery &operator=(PendingQuery &&) = delete;
    ~PendingQuery() { release(); }

    bool started() const { return handle_ != nullptr; }
    CompNameHandler_t *handle() const { return handle_; }

    // Waits for the query; the name is set to the query's name (empty unless VYN_OK).
    int stop(std::string &name) {
        stopped_ = true;  // the join comes before anything in the stop that can throw
        return stopGetCompanionName(handle_, name);
    }

    void release() noexcept {
        if (!handle_) return;
        if (!stopped_) {
            stopped_ = true;
            try {
                std::string ignored;
                stopGetCompanionName(handle_, ignored);
            } catch (...) {
                // the thread was joined before the name copy could fail
            }
        }
        releaseGetCompanionName(&handle_);
    }

  private:
    CompNameHandler_t *handle_ = nullptr;
    bool stopped_ = false;
};

}  // namespace vyn::serial
