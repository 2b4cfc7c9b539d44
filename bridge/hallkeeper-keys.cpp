// hallkeeper-keys: publishes a key of an input device (gpio-keys on the
// device tree, or any keyboard-like evdev device) as button events on the
// device event bus, for boards that have no platform publisher.
//
//   hallkeeper-keys [--key KEY] [--button ID] [--device-name NAME]
//                   [--udev-property NAME=VALUE] [--grab]
//
// Logs to syslog (ident hallkeeper-keys); stops on SIGTERM or SIGINT,
// releasing a key it published as down, and when the bus is lost. Exit
// statuses, and which one each way of ending gives: keys-service.h.
#include "event-ptr.h"
#include "glib-ptr.h"
#include "hallkeeper-log.h"
#include "key-bridge.h"
#include "key-watch.h"
#include "keys-service.h"
#include "logind-lock.h"
#include "stop-reason.h"
#include "ve-log.h"

#ifndef HK_EVENT_BUS_SOCKET
#error "HK_EVENT_BUS_SOCKET names the event bus socket of the device"
#endif

#include <linux/input.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

struct Options {
    gchar *key = nullptr;
    gchar *button = nullptr;
    gchar *device_name = nullptr;
    gchar *property = nullptr;
    gboolean grab = FALSE;

    Options() = default;
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;
    ~Options()
    {
        g_free(key);
        g_free(button);
        g_free(device_name);
        g_free(property);
    }
};

int usage_error(const char *message)
{
    std::fprintf(stderr, "hallkeeper-keys: %s (see --help)\n", message);
    return kExitUsage;
}

// A failure before the bridge could start: one syslog line, and the same
// on stderr for whoever ran it by hand.
int start_failure(const std::string &message)
{
    g_log(nullptr, hk::log_level_failure, "%s", message.c_str());
    hk::say_stop_reason("hallkeeper-keys", message);
    ve_log_cleanup();
    return kExitFailure;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    const GOptionEntry entries[] = {
        {"key", 'k', 0, G_OPTION_ARG_STRING, &options.key,
         "The key, by name or number (default KEY_POWER)", "KEY"},
        {"button", 'b', 0, G_OPTION_ARG_STRING, &options.button,
         "The button id published (default 1)", "ID"},
        {"device-name", 'n', 0, G_OPTION_ARG_STRING, &options.device_name,
         "Only the input device of this name, e.g. gpio-keys", "NAME"},
        {"udev-property", 'p', 0, G_OPTION_ARG_STRING, &options.property,
         "Only an input device with this udev property, e.g. ID_PATH=platform-gpio-keys",
         "NAME=VALUE"},
        {"grab", 'g', 0, G_OPTION_ARG_NONE, &options.grab,
         "Take the device for this process alone (EVIOCGRAB): no other reader, logind "
         "included, sees its events",
         nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    std::unique_ptr<GOptionContext, void (*)(GOptionContext *)> context(
        g_option_context_new("- publish a key of an input device as button events"),
        g_option_context_free);
    g_option_context_set_summary(
        context.get(),
        "Reads the key from an input device found through udev (the one with the lowest\n"
        "event number among those that match) and publishes {\"button\": ID, \"pressed\": "
        "\"1\"}\n"
        "on its press and {\"button\": ID, \"pressed\": \"0\"} on its release, as the owner "
        "of\n" EVENT_BUS_NAME " on the device event bus (" HK_EVENT_BUS_SOCKET ", or the\n"
        "address in HALLKEEPER_EVENT_BUS_ADDRESS). On the system bus it only asks logind\n"
        "for its power-key lock (for KEY_POWER and KEY_POWER2).\n"
        "\n"
        "By hand, run it as root (sudo /usr/sbin/hallkeeper-keys ...) with\n"
        "hallkeeper-keys.service stopped, whose bridge owns the name. Another user needs\n"
        "the groups input and hallkeeper-events and a policy file in\n"
        "/etc/hallkeeper/event-bus.d/ that lets it own the name, as\n"
        "/usr/share/hallkeeper/event-bus.d/hallkeeper-keys.conf does for the unit's user.");
    g_option_context_add_main_entries(context.get(), entries, nullptr);
    hk::ErrorHolder error;
    if (!g_option_context_parse(context.get(), &argc, &argv, error.out()))
        return usage_error(error.message());
    if (argc > 1)
        return usage_error("no arguments are taken besides the options");

    KeyWatchConfig config;
    config.code = KEY_POWER;
    config.key_name = "KEY_POWER";
    if (options.key && !keys_parse_key(options.key, config.code, config.key_name))
        return usage_error((std::string("no such key: ") + options.key).c_str());
    std::string button = options.button ? options.button : "1";
    if (button.empty() || !g_utf8_validate(button.c_str(), -1, nullptr))
        return usage_error("the button id must be a non-empty UTF-8 text");
    if (options.device_name) {
        config.device_name = options.device_name;
        if (config.device_name.empty())
            return usage_error("--device-name needs a name");
    }
    if (options.property) {
        const char *eq = std::strchr(options.property, '=');
        if (!eq || eq == options.property)
            return usage_error("--udev-property takes NAME=VALUE");
        config.property.assign(options.property, static_cast<size_t>(eq - options.property));
        config.property_value = eq + 1;
    }
    config.grab = options.grab;

    ve_log_syslog_ident("hallkeeper-keys");

    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGHUP, &ignore, nullptr) != 0 || sigaction(SIGPIPE, &ignore, nullptr) != 0)
        return start_failure("Failed to set up signal handlers.");
    KeysEnd end;
    end.stop_on_signals();

    g_info("Starting hallkeeper-keys (%s as button %s)", config.key_name.c_str(), button.c_str());

    // The shared system-bus connection, for logind's lock, held for the
    // process's life. The events go out on the publisher's own connection,
    // to the device event bus. Whichever the bridge holds, the bus closing
    // it ends the bridge (status 1), and the unit starts it again.
    hk::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
    if (!bus)
        return start_failure(std::string("Cannot reach the system bus: ") + error.message());
    end.watch(bus.get(), "the system bus");

    hk::PublisherPtr publisher;
    int lock_fd = -1;
    KeyBridge bridge;
    bridge.code = config.code;
    bridge.button = button;

    KeyWatchHooks hooks;
    // The name is asked for only once there is a device to publish: a board
    // without one never competes for it with a platform publisher.
    hooks.device_found = [&]() {
        int status = keys_become_publisher(publisher);
        if (status != kExitOk) {
            end.end(status);
            return false;
        }
        bridge.publisher = publisher.get();
        end.watch(event_publisher_get_connection(publisher.get()), "the event bus");
        // The keys logind's HandlePowerKey= acts on.
        if (config.code == KEY_POWER || config.code == KEY_POWER2)
            lock_fd = logind_take_power_key_lock(bus.get(), config.grab);
        return true;
    };
    hooks.failed = [&](const char *message) { end.publish_failed(message); };
    KeyWatchPtr watch = key_watch_start(config, bridge, hooks);
    end.run();

    key_watch_stop(watch.get());
    // A key still down is released before the publisher goes.
    if (bridge.publisher) {
        hk::ErrorHolder release_error;
        if (!key_bridge_release(bridge, release_error.out()))
            g_warning("Cannot publish the key's release: %s", release_error.message());
    }
    watch.reset();
    end.unwatch(event_publisher_get_connection(publisher.get()));
    publisher.reset();
    end.unwatch(bus.get());
    if (lock_fd >= 0)
        close(lock_fd);

    g_info("hallkeeper-keys stopped");
    ve_log_cleanup();
    return end.status();
}
