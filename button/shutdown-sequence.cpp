#include "shutdown-sequence.h"

#include "buzzer-request.h"
#include "glib-ptr.h"
#include "hallkeeper-log.h"
#include "system-bus.h"

#include <gio/gio.h>
#include <syslog.h>

#include <memory>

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

// The power-off's window: PowerOff is written to the system bus within
// this time of the hold's 2000 ms, or not at all, so that a device never
// powers off long after the button was let go because a stalled bus let
// the request through late. What the window bounds is the writing: a
// message once written cannot be taken back, and a bus that stalls after
// it (Debian's dbus-daemon while another user floods it) may pass it on
// later still; dbus-broker passes on every connection's messages in turn.
constexpr gint64 kPowerOffWindowUs = gint64{30} * G_USEC_PER_SEC;
// What the beep leaves of the window for the LED and the PowerOff: its
// waits end this long before the window does.
constexpr gint64 kAfterBeepUs = gint64{2} * G_USEC_PER_SEC;
// What the LED leaves of it for the PowerOff's own write, from a later
// dispatch of the main loop: SetState is written, and its answer waited
// for, only until this long before the window ends.
constexpr gint64 kAfterLedUs = G_USEC_PER_SEC / 2;

// A request that the stop cancelled is no failure to report: the stop line
// follows.
bool cancelled_by_stop(const GError *error)
{
    return hk::stop_began_at() != 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Shows the booting state on the LED, unless the bus does not answer by
// until. The LED lines go to syslog directly, on the process's syslog
// connection. True when SetState went out.
bool show_booting_state(const hk::Deadline &until, hk::BusAnswer bus_after_beep)
{
    hk::GObjectPtr<GDBusConnection> bus = hk::shared_system_bus();
    hk::ErrorHolder proxy_error;
    hk::BusAnswer answer = bus_after_beep;
    hk::GObjectPtr<GDBusProxy> led = hk::make_once_bus_answers<hk::GObjectPtr<GDBusProxy>>(
        bus.get(), until, hk::stop_cancellable(), proxy_error.out(), answer, [](GError **error) {
            return hk::GObjectPtr<GDBusProxy>(g_dbus_proxy_new_for_bus_sync(
                G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr, kLedBusName,
                kLedObjectPath, kLedInterface, hk::stop_cancellable(), error));
        });
    if (cancelled_by_stop(proxy_error.get()))
        return false;
    // Its PowerOff could no longer follow in time.
    if (led && until.passed()) {
        led.reset();
        g_set_error(proxy_error.out(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                    "Not sent: the power-off could no longer follow within %d s of the long press",
                    int(kPowerOffWindowUs / G_USEC_PER_SEC));
    }
    if (proxy_error) {
        syslog(LOG_INFO, "Error %s, failed to get proxy for service %s", proxy_error.message(),
               kLedBusName);
        proxy_error.clear();
    }
    if (!led) {
        syslog(LOG_INFO, "%s failed: proxy is unset.", kLedSetState);
        return false;
    }
    hk::ErrorHolder call_error;
    hk::GVariantPtr reply(g_dbus_proxy_call_sync(
        led.get(), kLedSetState, g_variant_new("(s)", kLedStateBooting), G_DBUS_CALL_FLAGS_NONE,
        until.left_ms(hk::glib_call_timeout_ms), hk::stop_cancellable(), call_error.out()));
    if (call_error && !cancelled_by_stop(call_error.get()))
        syslog(LOG_WARNING, "%s failed: %s", kLedSetState, call_error.message());
    return true;
}

// Whether PowerOff may be written now. After the LED's SetState, always:
// the device finishes what it shows. Without it, only when the bus answers
// within the window (one round trip: the LED's own did not show that it
// does); false then, with why in error.
bool power_off_may_go(GDBusConnection *bus, const PowerOffRequest &request, GError **error)
{
    if (request.led_shown)
        return true;
    if (!request.write_by.passed()) {
        switch (hk::wait_for_bus(bus, request.write_by, hk::stop_cancellable(), error)) {
        case hk::BusAnswer::Answered:
            if (!request.write_by.passed())
                return true;
            break;
        case hk::BusAnswer::Failed:
            return false;
        case hk::BusAnswer::Silent:
            g_clear_error(error);
            break;
        }
    }
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                "Not sent within %d s of the long press: the system bus or the device "
                "services did not answer in time",
                int(kPowerOffWindowUs / G_USEC_PER_SEC));
    return false;
}

void free_power_off_request(gpointer data)
{
    std::unique_ptr<PowerOffRequest> owned(static_cast<PowerOffRequest *>(data));
}

} // namespace

void run_shutdown_sequence()
{
    run_shutdown_sequence(g_get_monotonic_time());
}

void run_shutdown_sequence(gint64 long_press_reached_at)
{
    const gint64 window_ends = long_press_reached_at + kPowerOffWindowUs;
    const hk::BusAnswer after_beep = hk::buzzer_beep(hk::Deadline::at(window_ends - kAfterBeepUs));
    const bool led_shown =
        show_booting_state(hk::Deadline::at(window_ends - kAfterLedUs), after_beep);
    schedule_power_off(0, PowerOffRequest{hk::Deadline::at(window_ends), led_shown});
}

void schedule_power_off(guint32 delay_seconds, const PowerOffRequest &request)
{
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, delay_seconds, power_off_cb,
                               std::make_unique<PowerOffRequest>(request).release(),
                               free_power_off_request);
}

gboolean power_off_cb(gpointer data)
{
    const PowerOffRequest &request = *static_cast<const PowerOffRequest *>(data);
    // Once the stop has begun, a request not yet made is never made.
    if (hk::stop_began_at() != 0)
        return G_SOURCE_REMOVE;
    hk::ErrorHolder error;
    hk::GObjectPtr<GDBusConnection> bus = hk::shared_system_bus(error.out());
    hk::GVariantPtr reply;
    if (bus && power_off_may_go(bus.get(), request, error.out())) {
        reply.reset(g_dbus_connection_call_sync(
            bus.get(), kFirmwareBusName, kFirmwareObjectPath, kFirmwareInterface, kFirmwarePowerOff,
            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, hk::stop_cancellable(), error.out()));
    }
    if (error && !cancelled_by_stop(error.get())) {
        g_log(nullptr, hk::log_level_failure, "%sFailed to perform power off. Message: %s",
              hk::log_prefix, error.message());
    }
    error.clear();
    return G_SOURCE_REMOVE;
}
