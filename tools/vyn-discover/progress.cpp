/*
 * Draws a spinner and label on standard error from its own thread, about every 100 ms, until the
 * destructor sets stop_, wakes the thread and joins it. One mutex guards label_ and stop_.
 */
#include "progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace vyn::cli {

Progress::Progress(bool enabled, std::string label) : enabled_(enabled), label_(std::move(label)) {
    if (enabled_) thread_ = std::thread([this] { run(); });
}

Progress::~Progress() {
    if (!enabled_) return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Progress::setLabel(std::string label) {
    std::lock_guard lock(mutex_);
    label_ = std::move(label);
}

void Progress::run() {
    static const char spin[] = "|/-\\";
    std::size_t shown = 0;
    std::unique_lock lock(mutex_);
    for (unsigned tick = 0; !stop_; ++tick) {
        std::string line = std::string("\r") + spin[tick % 4] + " " + label_;
        std::size_t width = line.size() - 1;
        // A label may shrink between ticks: going from 20 columns to 14 adds six blanks that wipe
        // the old tail. The "\r" takes no column.
        if (width < shown) line.append(shown - width, ' ');
        shown = width;
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
    }
    std::string clear = "\r" + std::string(shown, ' ') + "\r";
    std::fputs(clear.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace vyn::cli
