// Owners for libevdev and libudev objects: one owner, released by the
// library's own free or unref function on every path.
#pragma once

#include <libevdev/libevdev.h>
#include <libudev.h>

#include <memory>

namespace hk
{

template <typename T, void (*Free)(T *)> struct InputDeleter {
    void operator()(T *object) const { Free(object); }
};

// The unref functions return the object (NULL once freed).
template <typename T, T *(*Unref)(T *)> struct UnrefDeleter {
    void operator()(T *object) const { Unref(object); }
};

using EvdevPtr = std::unique_ptr<libevdev, InputDeleter<libevdev, libevdev_free>>;
using UdevPtr = std::unique_ptr<udev, UnrefDeleter<udev, udev_unref>>;
using UdevDevicePtr = std::unique_ptr<udev_device, UnrefDeleter<udev_device, udev_device_unref>>;
using UdevMonitorPtr =
    std::unique_ptr<udev_monitor, UnrefDeleter<udev_monitor, udev_monitor_unref>>;
using UdevEnumeratePtr =
    std::unique_ptr<udev_enumerate, UnrefDeleter<udev_enumerate, udev_enumerate_unref>>;

} // namespace hk
