// Background name queries: one joinable thread per query, all state in a
// malloc'd handle that the caller owns from the start to the release.
#include "serial/background.h"

#include <cstdlib>
#include <cstring>

#include "serial/companion.h"

namespace vyn::serial {

namespace {

char *copyText(const char *text, std::size_t size) {
    char *copy = static_cast<char *>(std::malloc(size + 1));
    if (copy) {
        std::memcpy(copy, text, size);
        copy[size] = '\0';
    }
    return copy;
}

}  // namespace

void startGetCompanionName(CompNameHandler_t **handle, std::string devicePath) {
    if (!handle) return;
    auto *h = static_cast<CompNameHandler_t *>(std::calloc(1, sizeof(CompNameHandler_t)));
    *handle = h;
    if (!h) return;
    h->devicePath = copyText(devicePath.c_str(), devicePath.size());
    if (!h->devicePath || pthread_create(&h->thread, nullptr, getCompanionNameTask, h) != 0) {
        std::free(h->devicePath);
        std::free(h);
        *handle = nullptr;
    }
}

void *getCompanionNameTask(void *arg) {
    auto *h = static_cast<CompNameHandler_t *>(arg);
    int code;
    std::string name;
    try {
        code = getCompanionName(h->devicePath, name);
    } catch (...) {
        // Nothing may leave a thread body; a query that ran out of memory
        // reports it like the exported functions do.
        code = VYN_ERR_RESOURCES;
        name.clear();
    }
    h->status = code;
    h->name = copyText(name.c_str(), name.size());
    return nullptr;
}

int stopGetCompanionName(CompNameHandler_t *handle, std::string &text) {
    if (!handle) return kNoQueryHandle;
    pthread_join(handle->thread, nullptr);
    text = handle->name ? handle->name : "";
    return handle->status;
}

void releaseGetCompanionName(CompNameHandler_t **handle) {
    if (!handle || !*handle) return;
    CompNameHandler_t *h = *handle;
    std::free(h->devicePath);
    std::free(h->name);
    std::free(h);
    *handle = nullptr;
}

}  // namespace vyn::serial
