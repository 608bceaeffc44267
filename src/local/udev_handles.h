// Owners for the libudev objects of a search: each is unreferenced exactly once,
// on every path out of the search.
#pragma once

#include <libudev.h>

#include <memory>

namespace vyn::local {

template <class T, T *(*Release)(T *)>
struct UnrefWith {
    void operator()(T *p) const { Release(p); }
};

using Udev = std::unique_ptr<udev, UnrefWith<udev, udev_unref>>;
using UdevEnumerate =
    std::unique_ptr<udev_enumerate, UnrefWith<udev_enumerate, udev_enumerate_unref>>;
// A parent found through udev_device_get_parent_with_subsystem_devtype belongs
// to its child and is never put in one of these.
using UdevDevice = std::unique_ptr<udev_device, UnrefWith<udev_device, udev_device_unref>>;

}  // namespace vyn::local
