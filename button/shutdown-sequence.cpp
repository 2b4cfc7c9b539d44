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

// A power-off reaches the firmware manager within this time of the hold's
// 2000 ms, or not at all: a device that powers off minutes after the
// button was let go, once a stalled bus lets the request through, takes its
// user by surprise.
constexpr gint64 kPowerOffWithinUs = gint64{30} * G_USEC_PER_SEC;
// The last round trip that lets the request go out ends this long before
// that time, for the bus to pass it on.
constexpr gint64 kPowerOffMarginUs = gint64{2} * G_USEC_PER_SEC;

// When the queued power-off requests must have reached the firmware
// manager (monotonic clock): set by the latest long press, which stands for
// the ones before it.
gint64 power_off_deadline = 0;

// When the long press that runs the sequence reached its 2000 ms: the
// timer's due time, also when a busy main loop ran it late.
gint64 long_press_reached_at()
{
    const gint64 now = g_get_monotonic_time();
    GSource *timer = g_main_current_source();
    const gint64 due = timer ? g_source_get_ready_time(timer) : -1;
    return due >= 0 && due <= now ? due : now;
}

// A request that the stop cancelled is no failure to report: the stop line
// follows.
bool cancelled_by_stop(const hk::ErrorHolder &error)
{
    return hk::stop_began_at() != 0 &&
           g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Waits, within the power-off's time, for the bus to answer a round trip,
// so that PowerOff is written only to a bus that passes it on now. False,
// with why in error, when the time ran out or the connection failed.
bool bus_passes_power_off_on(GDBusConnection *bus, hk::ErrorHolder &error)
{
    switch (hk::wait_for_bus(bus, power_off_deadline - kPowerOffMarginUs, hk::stop_cancellable(),
                             error.out())) {
    case hk::BusAnswer::Answered:
        return true;
    case hk::BusAnswer::Failed:
        return false;
    case hk::BusAnswer::Silent:
        break;
    }
    g_set_error(error.out(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                "Not sent within %d s of the long press: the system bus or the device "
                "services did not answer in time",
                int(kPowerOffWithinUs / G_USEC_PER_SEC));
    return false;
}

// The LED lines go to syslog directly, on the process's syslog connection.
void show_booting_state()
{
    hk::ErrorHolder proxy_error;
    hk::GObjectPtr<GDBusProxy> led(g_dbus_proxy_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr, kLedBusName,
        kLedObjectPath, kLedInterface, hk::stop_cancellable(), proxy_error.out()));
    if (cancelled_by_stop(proxy_error))
        return;
    if (proxy_error) {
        syslog(LOG_INFO, "Error %s, failed to get proxy for service %s", proxy_error.message(),
               kLedBusName);
        proxy_error.clear();
    }
    if (!led) {
        syslog(LOG_INFO, "%s failed: proxy is unset.", kLedSetState);
        return;
    }
    hk::ErrorHolder call_error;
    hk::GVariantPtr reply(g_dbus_proxy_call_sync(
        led.get(), kLedSetState, g_variant_new("(s)", kLedStateBooting), G_DBUS_CALL_FLAGS_NONE, -1,
        hk::stop_cancellable(), call_error.out()));
    if (call_error && !cancelled_by_stop(call_error))
        syslog(LOG_WARNING, "%s failed: %s", kLedSetState, call_error.message());
}

} // namespace

void run_shutdown_sequence()
{
    power_off_deadline = long_press_reached_at() + kPowerOffWithinUs;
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
    // Once the stop has begun, a request not yet made is never made.
    if (hk::stop_began_at() != 0)
        return G_SOURCE_REMOVE;
    hk::ErrorHolder error;
    hk::GObjectPtr<GDBusConnection> bus(
        g_bus_get_sync(G_BUS_TYPE_SYSTEM, hk::stop_cancellable(), error.out()));
    hk::GVariantPtr reply;
    // A message in the bus's socket cannot be taken back: PowerOff is
    // written only once the bus has answered, within the power-off's time.
    if (!error && bus_passes_power_off_on(bus.get(), error)) {
        reply.reset(g_dbus_connection_call_sync(
            bus.get(), kFirmwareBusName, kFirmwareObjectPath, kFirmwareInterface, kFirmwarePowerOff,
            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, hk::stop_cancellable(), error.out()));
    }
    if (error && !cancelled_by_stop(error)) {
        g_log(nullptr, hk::log_level_failure, "%sFailed to perform power off. Message: %s",
              hk::log_prefix, error.message());
    }
    error.clear();
    return G_SOURCE_REMOVE;
}
