// Owners for the udev objects vyn-discover creates.
#pragma once

#include <libudev.h>

#include <memory>

namespace vyn::cli {

// The release function is a template argument, so the deleter holds no state. unique_ptr calls it
// only for a non-null pointer, and the pointer that Release returns is ignored.
template <class T, T *(*Release)(T *)>
struct UnrefWith {
    void operator()(T *p) const { Release(p); }
};
using UdevPtr = std::unique_ptr<udev, UnrefWith<udev, udev_unref>>;
using UdevEnumeratePtr =
    std::unique_ptr<udev_enumerate, UnrefWith<udev_enumerate, udev_enumerate_unref>>;
using UdevDevicePtr = std::unique_ptr<udev_device, UnrefWith<udev_device, udev_device_unref>>;
using UdevMonitorPtr = std::unique_ptr<udev_monitor, UnrefWith<udev_monitor, udev_monitor_unref>>;

}  // namespace vyn::cli
