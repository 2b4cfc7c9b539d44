// Finds the input device that carries the key, reads it with libevdev and
// follows it through hotplug with libudev.
//
// Selection: every device of the subsystem "input" whose node is
// /dev/input/event*, that has the key, whose name (as the kernel reports
// it) is the name asked for, if one is, and whose udev property has the
// value asked for, if one is. Of several, the one with the lowest event
// number is taken.
//
// The udev monitor is listening before the first enumeration, so a device
// that appears in between is not missed. When the device goes away (a read
// fails with ENODEV, or udev reports its removal) the key is released (see
// key-bridge.h), the device is closed, and the watch looks again: at once
// among the devices present, then at each one udev adds. Nothing polls.
#pragma once

#include "key-bridge.h"

#include <functional>
#include <memory>
#include <string>

struct KeyWatchConfig {
    unsigned int code = 0;
    std::string key_name;    // for log lines, e.g. "KEY_POWER"
    std::string device_name; // empty: any name
    std::string property;    // empty: no property asked for
    std::string property_value;
    bool grab = false; // take the device for this process alone
};

struct KeyWatchHooks {
    // Called before the first device is used; false stops the watch
    // (the hook has said why and called stop).
    std::function<bool()> device_found;
    // Publishing failed: the watch has stopped reading.
    std::function<void(const char *message)> failed;
};

struct KeyWatch;

struct KeyWatchDeleter {
    void operator()(KeyWatch *watch) const;
};
using KeyWatchPtr = std::unique_ptr<KeyWatch, KeyWatchDeleter>;

// Starts watching on the global default main context. bridge and hooks must
// outlive the watch. Never NULL: without udev's monitor the watch still
// finds the devices present (and says why there is no hotplug).
KeyWatchPtr key_watch_start(const KeyWatchConfig &config, KeyBridge &bridge, KeyWatchHooks hooks);

// The node of the device in use, or NULL.
const char *key_watch_devnode(const KeyWatch *watch);

// Closes the device and stops following hotplug. The key is not released
// here: the caller does that, while its publisher is still there.
void key_watch_stop(KeyWatch *watch);
