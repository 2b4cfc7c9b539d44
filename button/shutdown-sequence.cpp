#include "shutdown-sequence.h"

#include "buzzer-request.h"
#include "glib-ptr.h"
#include "hallkeeper-log.h"
#include "system-bus.h"

#include <gio/gio.h>
#include <syslog.h>

namespace
{

constexpr const char *kLedBusName = "com.quelt.LEDController";
constexpr const char *kLedObjectPath = "/com/quelt/LEDController";
constexpr const char *kLedInterface = "com.quelt.LEDController";
constexpr const char *kLedSetState = "SetState";
constexpr const char *kLedStateBooting = "LED_STATE_BOOTING";

constexpr const char *kFirmwareBusName = "com.quelt.FirmwareManager1";
constexpr const char *kFirmwareObjectPath = "/com/quelt/FirmwareManager1";
constexpr const char *kFirmwareInterface = "com.quelt.FirmwareManager1";
constexpr const char *kFirmwarePowerOff = "PowerOff";

// The LED lines go to syslog directly, on the process's syslog connection.
void show_booting_state()
{
    hk::ErrorHolder proxy_error;
    hk::GObjectPtr<GDBusProxy> led(g_dbus_proxy_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr, kLedBusName,
        kLedObjectPath, kLedInterface, nullptr, proxy_error.out()));
    if (proxy_error) {
        syslog(LOG_INFO, "Error %s, failed to get proxy for service %s", proxy_error.message(),
               kLedBusName);
        proxy_error.clear();
    }
    if (!led) {
        syslog(LOG_INFO, "%s failed: proxy is unset.", kLedSetState);
        return;
    }
    hk::system_bus_keep(g_dbus_proxy_get_connection(led.get()));
    hk::ErrorHolder call_error;
    hk::GVariantPtr reply(
        g_dbus_proxy_call_sync(led.get(), kLedSetState, g_variant_new("(s)", kLedStateBooting),
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, call_error.out()));
    if (call_error)
        syslog(LOG_WARNING, "%s failed: %s", kLedSetState, call_error.message());
}

} // namespace

void run_shutdown_sequence()
{
    hk::buzzer_beep();
    show_booting_state();
    schedule_power_off(0);
}

void schedule_power_off(guint32 delay_seconds)
{
    g_timeout_add_seconds(delay_seconds, power_off_cb, nullptr);
}

gboolean power_off_cb(gpointer)
{
    hk::ErrorHolder error;
    hk::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
    hk::GVariantPtr reply;
    if (!error) {
        hk::system_bus_keep(bus.get());
        reply.reset(g_dbus_connection_call_sync(
            bus.get(), kFirmwareBusName, kFirmwareObjectPath, kFirmwareInterface, kFirmwarePowerOff,
            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    }
    if (error) {
        g_log(nullptr, hk::log_level_failure, "%sFailed to perform power off. Message: %s",
              hk::log_prefix, error.message());
        error.clear();
    }
    return G_SOURCE_REMOVE;
}
