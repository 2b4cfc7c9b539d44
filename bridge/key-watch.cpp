// Device discovery, reading and hotplug; see key-watch.h.
#include "key-watch.h"

#include "glib-ptr.h"
#include "hallkeeper-log.h"
#include "input-ptr.h"

#include <glib-unix.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Keeps one input device open for the wanted key and feeds its events to the bridge from GLib main
// loop callbacks. At start the udev monitor is set up first, then scan() offers the devices
// present to try_device(), which also takes the ones the monitor reports later. Once a device is
// open, read_device() passes its events on until it goes away; device_gone() then closes it, has
// the key released and may scan again. An fd of -1 means no device is in use, and once stopped is
// set no new device is taken.
struct KeyWatch {
    KeyWatchConfig config;
    KeyBridge *bridge = nullptr;
    KeyWatchHooks hooks;
    bool stopped = false;
    bool device_found_called = false;
    bool waiting_said = false; // the waiting line, once per absence

    hk::UdevPtr udev;
    hk::UdevMonitorPtr monitor;
    guint monitor_source = 0;

    // The device in use.
    int fd = -1;
    hk::EvdevPtr evdev;
    std::string devnode;
    std::string syspath;
    std::string name;
    guint device_source = 0;
};

namespace
{

// How many events one dispatch reads before it lets other sources run.
constexpr int kReadBatch = 256;

// Builds the text of the waiting line from the criteria that were set, for example: an input
// device with KEY_POWER named "gpio-keys" and ID_PATH=platform-gpio-keys.
std::string describe_wanted(const KeyWatchConfig &config)
{
    std::string text = "an input device with " + config.key_name;
    if (!config.device_name.empty())
        text += " named \"" + config.device_name + "\"";
    if (!config.property.empty())
        text += " and " + config.property + "=" + config.property_value;
    return text;
}

// Leaves the fields as they were before a device was opened, so calling it with no device in use
// does nothing.
void close_device(KeyWatch &watch)
{
    // The source goes before the descriptor is closed, or the main loop could poll a closed
    // number, or one reused by another file. libevdev does not close the descriptor it was given,
    // so that is done here.
    if (watch.device_source)
        g_source_remove(watch.device_source);
    watch.device_source = 0;
    watch.evdev.reset();
    if (watch.fd >= 0)
        close(watch.fd);
    watch.fd = -1;
    watch.devnode.clear();
    watch.syspath.clear();
    watch.name.clear();
}

// May run more than once: key_watch_stop() and later the deleter both call it, and the second call
// finds the ids at 0 and the descriptor at -1. Setting stopped is what makes the loops in
// read_device() and on_monitor_readable() leave after a callback deep inside them has ended the
// watch.
void stop_watch(KeyWatch &watch)
{
    watch.stopped = true;
    close_device(watch);
    if (watch.monitor_source)
        g_source_remove(watch.monitor_source);
    watch.monitor_source = 0;
    watch.monitor.reset();
}

// Stops first, so that the watch is already quiet when the hook runs. The message stays valid
// because the caller still holds the error.
void publish_failed(KeyWatch &watch, const hk::ErrorHolder &error)
{
    stop_watch(watch);
    if (watch.hooks.failed)
        watch.hooks.failed(error.message());
}

// Declared early because the calls form a circle: try_device() installs on_device_readable(),
// whose reading can end in device_gone(), which scans and so comes back to try_device().
gboolean on_device_readable(gint fd, GIOCondition condition, gpointer data);
void scan(KeyWatch &watch);

// True ends the search: either the device is now in use, or the hook refused and the watch has
// stopped. False leaves the watch unchanged, with the descriptor closed, so the caller can go on
// to the next device.
bool try_device(KeyWatch &watch, udev_device *device)
{
    // scan() lists event nodes only, but the monitor filters by subsystem alone and also reports
    // other input devices, such as the parents of the event nodes, which are turned away here.
    const char *sysname = udev_device_get_sysname(device);
    const char *devnode = udev_device_get_devnode(device);
    if (!sysname || !g_str_has_prefix(sysname, "event") || !devnode)
        return false;
    // A device without the property yields NULL, which g_strcmp0 takes as different from any text,
    // the empty one included.
    if (!watch.config.property.empty() &&
        g_strcmp0(udev_device_get_property_value(device, watch.config.property.c_str()),
                  watch.config.property_value.c_str()) != 0)
        return false;
    // The name is the parent input device's, as libevdev reports it too:
    // no node is opened for a device of another name.
    if (!watch.config.device_name.empty()) {
        udev_device *parent =
            udev_device_get_parent_with_subsystem_devtype(device, "input", nullptr);
        if (!parent || g_strcmp0(udev_device_get_sysattr_value(parent, "name"),
                                 watch.config.device_name.c_str()) != 0)
            return false;
    }

    // Non-blocking, because read_device() reads until the kernel answers EAGAIN; a blocking read
    // would hold up the whole main loop.
    int fd = open(devnode, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        g_debug("Cannot open %s: %s", devnode, g_strerror(errno));
        return false;
    }
    libevdev *raw = nullptr;
    int rc = libevdev_new_from_fd(fd, &raw);
    hk::EvdevPtr evdev(raw);
    if (rc < 0) {
        g_debug("%s is not an event device: %s", devnode, g_strerror(-rc));
        close(fd);
        return false;
    }
    const char *name = libevdev_get_name(evdev.get());
    // Only the opened device tells whether it has the key. The name is compared again, this time
    // as the open descriptor reports it.
    if (!libevdev_has_event_code(evdev.get(), EV_KEY, watch.config.code) ||
        (!watch.config.device_name.empty() &&
         g_strcmp0(name, watch.config.device_name.c_str()) != 0)) {
        close(fd);
        return false;
    }

    // Taken before anything that can wait (the bus name, logind's lock):
    // from here on no other reader, logind included, sees the key.
    if (watch.config.grab) {
        // A failed grab is only a warning: the key is still read, though other readers may see it
        // too.
        rc = libevdev_grab(evdev.get(), LIBEVDEV_GRAB);
        if (rc < 0)
            g_warning("Cannot take %s (%s) for hallkeeper-keys alone: %s", devnode,
                      name ? name : "", g_strerror(-rc));
    }

    // The flag is set before the call, so the hook runs once in the life of the watch, not again
    // after a replug. The device is already open while the hook waits, so events arriving
    // meanwhile queue in the kernel and are read afterwards.
    if (!watch.device_found_called) {
        watch.device_found_called = true;
        if (watch.hooks.device_found && !watch.hooks.device_found()) {
            // The descriptor is still a local here, so stop_watch() would not close it.
            close(fd);
            stop_watch(watch);
            return true;
        }
    }

    // From here on the watch owns the descriptor and close_device() closes it; until now each
    // early return had to.
    watch.fd = fd;
    watch.evdev = std::move(evdev);
    watch.devnode = devnode;
    // Kept to recognise the udev report of this device's removal.
    watch.syspath = udev_device_get_syspath(device);
    watch.name = name ? name : "";
    watch.waiting_said = false;
    watch.device_source = g_unix_fd_add(
        fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_device_readable, &watch);
    g_info("Reading %s from %s (%s)", watch.config.key_name.c_str(), watch.devnode.c_str(),
           watch.name.c_str());
    return true;
}

// The device in use went away (or failed, a warning): the key is released,
// the device closed, and another one looked for among those present when
// rescan.
void device_gone(KeyWatch &watch, const char *why, bool rescan)
{
    // The log line comes before close_device(), which clears the node and the name it prints.
    g_log(nullptr, rescan ? G_LOG_LEVEL_INFO : G_LOG_LEVEL_WARNING, "%s (%s) %s",
          watch.devnode.c_str(), watch.name.c_str(), why);
    close_device(watch);
    hk::ErrorHolder error;
    if (!key_bridge_release(*watch.bridge, error.out())) {
        publish_failed(watch, error);
        return;
    }
    if (rescan)
        scan(watch);
    // Skipped when the scan found a replacement or the watch has stopped, and said once until a
    // device is opened again.
    if (!watch.stopped && watch.fd < 0 && !watch.waiting_said) {
        g_info("Waiting for %s", describe_wanted(watch.config).c_str());
        watch.waiting_said = true;
    }
}

// Reads what the kernel missed, then publishes the key's true state.
// Returns 0, or the read's error.
int resync(KeyWatch &watch)
{
    input_event event;
    int rc;
    // The single events are dropped, since libevdev updates its own copy of the key state as they
    // are read. Only the final state counts: if the key was published as down and came up unseen,
    // one release goes out; if a whole press and release were missed, nothing does.
    do {
        rc = libevdev_next_event(watch.evdev.get(), LIBEVDEV_READ_FLAG_SYNC, &event);
    } while (rc == LIBEVDEV_READ_STATUS_SYNC);
    if (rc != -EAGAIN)
        return rc;
    bool down = libevdev_get_event_value(watch.evdev.get(), EV_KEY, watch.config.code) != 0;
    g_info("%s (%s) dropped events; %s is %s", watch.devnode.c_str(), watch.name.c_str(),
           watch.config.key_name.c_str(), down ? "down" : "up");
    hk::ErrorHolder error;
    // After a failure 0 is still returned; read_device() sees the stopped flag straight
    // afterwards.
    if (!key_bridge_resync(*watch.bridge, down, error.out())) {
        publish_failed(watch, error);
        return 0;
    }
    return 0;
}

// Reads what the device has; true while the device stays in use.
bool read_device(KeyWatch &watch, bool hung_up)
{
    // The limit keeps a busy device from starving the other sources. When it is reached the result
    // is true, and unread events make the main loop dispatch again.
    for (int i = 0; i < kReadBatch; i++) {
        input_event event;
        int rc = libevdev_next_event(watch.evdev.get(), LIBEVDEV_READ_FLAG_NORMAL, &event);
        // A read error from resync() replaces rc and falls through to the checks below, like an
        // error of an ordinary read.
        if (rc == LIBEVDEV_READ_STATUS_SYNC)
            rc = resync(watch);
        else if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
            hk::ErrorHolder error;
            if (!key_bridge_input(*watch.bridge, event.type, event.code, event.value,
                                  error.out())) {
                publish_failed(watch, error);
                return false;
            }
        }
        if (watch.stopped)
            return false;
        if (rc == -EAGAIN) {
            // EAGAIN normally means there is nothing more for now. After a hangup or a removal it
            // means the last event has been read, so the device is let go.
            if (!hung_up)
                return true;
            device_gone(watch, "went away", true);
            return false;
        }
        if (rc == -ENODEV) {
            device_gone(watch, "went away", true);
            return false;
        }
        if (rc < 0) {
            // Opened again only when udev reports it again: a device that
            // keeps failing must not keep the bridge busy.
            std::string why = std::string("cannot be read: ") + g_strerror(-rc);
            device_gone(watch, why.c_str(), false);
            return false;
        }
    }
    return true;
}

// A hangup or error condition does not end the device at once: what is still queued is read first.
// Returning G_SOURCE_REMOVE concerns the old source only, even if a rescan has already installed
// one for a new device.
gboolean on_device_readable(gint, GIOCondition condition, gpointer data)
{
    auto &watch = *static_cast<KeyWatch *>(data);
    // When the device is no longer in use, its source is already gone.
    return read_device(watch, condition & (G_IO_HUP | G_IO_ERR)) ? G_SOURCE_CONTINUE
                                                                 : G_SOURCE_REMOVE;
}

// Looks among the devices present, lowest event number first.
void scan(KeyWatch &watch)
{
    // Makes a scan harmless while a device is in use, as after lost monitor reports.
    if (watch.stopped || watch.fd >= 0)
        return;
    hk::UdevEnumeratePtr enumerate(udev_enumerate_new(watch.udev.get()));
    if (!enumerate) {
        g_warning("Cannot list input devices: %s", g_strerror(errno));
        return;
    }
    udev_enumerate_add_match_subsystem(enumerate.get(), "input");
    udev_enumerate_add_match_sysname(enumerate.get(), "event*");
    udev_enumerate_scan_devices(enumerate.get());
    // Sorted by number, not as text, so event2 comes before event10. For a path ending in
    // /event10, base points at the slash, digits at 10, and the pair begins with 10.
    std::vector<std::pair<long, std::string>> found;
    udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get()))
    {
        const char *syspath = udev_list_entry_get_name(entry);
        const char *base = std::strrchr(syspath, '/');
        const char *digits = base ? base + 1 + std::strlen("event") : "";
        found.emplace_back(std::strtol(digits, nullptr, 10), syspath);
    }
    std::sort(found.begin(), found.end());
    for (const auto &[number, syspath] : found) {
        // NULL when the device vanished after it was listed; the next one is tried.
        hk::UdevDevicePtr device(udev_device_new_from_syspath(watch.udev.get(), syspath.c_str()));
        if (device && try_device(watch, device.get()))
            return;
    }
}

gboolean on_monitor_readable(gint, GIOCondition condition, gpointer data)
{
    auto &watch = *static_cast<KeyWatch *>(data);
    if (condition & (G_IO_HUP | G_IO_ERR)) {
        g_warning("The udev monitor failed; input hotplug is no longer followed");
        // Returning G_SOURCE_REMOVE destroys the source, so the id is cleared to keep stop_watch()
        // from removing it again.
        watch.monitor_source = 0;
        return G_SOURCE_REMOVE;
    }
    bool lost = false;
    for (int i = 0; i < kReadBatch && !watch.stopped; i++) {
        // Cleared because NULL is judged by errno, and a value left from an earlier call would
        // look like lost reports.
        errno = 0;
        hk::UdevDevicePtr device(udev_monitor_receive_device(watch.monitor.get()));
        if (!device) {
            if (errno == EAGAIN || errno == 0)
                break;
            // ENOBUFS: the socket overflowed and reports were lost.
            lost = true;
            continue;
        }
        const char *action = udev_device_get_action(device.get());
        const char *syspath = udev_device_get_syspath(device.get());
        if (watch.fd >= 0) {
            if (g_strcmp0(action, "remove") == 0 && watch.syspath == (syspath ? syspath : "")) {
                // What it still has is read first; that ends in its going.
                if (read_device(watch, true))
                    device_gone(watch, "went away", true);
            }
        } else if (g_strcmp0(action, "add") == 0 || g_strcmp0(action, "change") == 0) {
            // The first reported device that fits is taken, whatever its number. A change report
            // gives a device that did not fit or open earlier another try.
            try_device(watch, device.get());
        }
    }
    // An added device may have been among the lost reports, so the devices present are looked
    // through instead.
    if (lost)
        scan(watch);
    return watch.stopped ? (watch.monitor_source = 0, G_SOURCE_REMOVE) : G_SOURCE_CONTINUE;
}

} // namespace

void KeyWatchDeleter::operator()(KeyWatch *watch) const
{
    // The plain unique_ptr frees the memory on return, after stop_watch() has removed the sources
    // that carry this pointer.
    std::unique_ptr<KeyWatch> owned(watch);
    stop_watch(*watch);
}

KeyWatchPtr key_watch_start(const KeyWatchConfig &config, KeyBridge &bridge, KeyWatchHooks hooks)
{
    KeyWatchPtr watch(std::make_unique<KeyWatch>().release());
    watch->config = config;
    watch->bridge = &bridge;
    watch->hooks = std::move(hooks);
    watch->udev.reset(udev_new());
    if (!watch->udev) {
        // The watch returned here has no sources and never finds a device; stopping or deleting it
        // still works.
        g_log(nullptr, hk::log_level_failure, "Cannot use libudev: %s", g_strerror(errno));
        return watch;
    }

    // Listening before the first look: a device added in between is seen.
    watch->monitor.reset(udev_monitor_new_from_netlink(watch->udev.get(), "udev"));
    if (watch->monitor &&
        udev_monitor_filter_add_match_subsystem_devtype(watch->monitor.get(), "input", nullptr) >=
            0 &&
        udev_monitor_enable_receiving(watch->monitor.get()) >= 0) {
        watch->monitor_source =
            g_unix_fd_add(udev_monitor_get_fd(watch->monitor.get()),
                          static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                          on_monitor_readable, watch.get());
    } else {
        g_warning("Cannot follow input hotplug (no udev monitor): %s", g_strerror(errno));
        watch->monitor.reset();
    }

    // The device_found hook can run in here, before the caller has received the watch.
    scan(*watch);
    if (!watch->stopped && watch->fd < 0) {
        g_info("Waiting for %s", describe_wanted(watch->config).c_str());
        watch->waiting_said = true;
    }
    return watch;
}

// The text belongs to the watch and lasts until the device is closed.
const char *key_watch_devnode(const KeyWatch *watch)
{
    return watch && watch->fd >= 0 ? watch->devnode.c_str() : nullptr;
}

void key_watch_stop(KeyWatch *watch)
{
    if (watch)
        stop_watch(*watch);
}
