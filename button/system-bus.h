// What the daemon's requests on the system bus share: the daemon's stop,
// which ends every wait on the bus, the time a request may take, and the
// one round trip that tells whether a bus that did not answer does again.
#pragma once

#include "glib-ptr.h"

#include <gio/gio.h>

namespace hk
{

// Marks the start of the daemon's stop, from any thread: the first call
// counts. Cancels stop_cancellable(), so that a request the main loop is
// waiting on gives up at once and the loop sees the quit signal.
void begin_stop();

// When the stop began (monotonic clock, microseconds); 0 before it has.
gint64 stop_began_at();

// Cancelled once the stop has begun. Every request of the daemon, and its
// connecting at the start, waits on it.
GCancellable *stop_cancellable();

// The process's shared system-bus connection: while the consumer is
// subscribed, a reference to the one it holds, with no round trip. Empty,
// with why in error, when there is none.
GObjectPtr<GDBusConnection> shared_system_bus(GError **error = nullptr);

// A point on the monotonic clock by which a wait must end, or none.
class Deadline
{
  public:
    static Deadline never() { return Deadline(G_MAXINT64); }
    static Deadline at(gint64 monotonic_us) { return Deadline(monotonic_us); }

    bool is_never() const { return at_ == G_MAXINT64; }
    bool passed() const { return !is_never() && g_get_monotonic_time() >= at_; }
    // What is left of it, in milliseconds (at least 1, so that a call made
    // just before it still waits a moment), no more than cap_ms; cap_ms
    // for none.
    int left_ms(int cap_ms) const;
    gint64 monotonic_us() const { return at_; }

  private:
    explicit Deadline(gint64 at) : at_(at) {}
    gint64 at_;
};

// How long GLib waits for a call's answer unless told otherwise (-1).
inline constexpr int glib_call_timeout_ms = 25000;

// What came of waiting for the bus daemon's answer.
enum class BusAnswer {
    Answered, // the bus read the message and answered it
    Silent,   // no answer by the deadline: the bus is stalled or flooded
    Failed,   // the connection is closed, or the wait was cancelled
};

// Whether a request's error says that the bus did not answer in time (the
// proxies' own lookups wait GLib's 25 s), rather than that it refused.
bool bus_timed_out(const GError *error);

// Asks the bus daemon itself for its id (org.freedesktop.DBus.GetId, which
// every caller may ask) and waits for that one answer until the deadline
// or the cancellable: a message on a stalled bus is answered when the bus
// reads again, so one is enough, however long the stall. Used only once a
// request's own round trip has gone unanswered: on a bus that answers,
// nothing is asked beyond the request itself. An answer means that what is
// written now reaches its peer at once, not when a stall ends.
BusAnswer wait_for_bus(GDBusConnection *bus, const Deadline &deadline, GCancellable *cancellable,
                       GError **error = nullptr);

// Makes a proxy with make(error), whose own lookups are the first round
// trip to the bus, unless the bus is known to be silent already (after
// was Silent): then the bus's answer comes first. When the lookups time
// out, the bus is stalled: waits for its answer (wait_for_bus, until the
// deadline) and makes the proxy again. Returns an empty proxy, with why in
// error, when it could not be made; after tells what the bus did: Silent
// when it did not answer by the deadline.
template <typename Proxy, typename Make>
Proxy make_once_bus_answers(GDBusConnection *bus, const Deadline &until, GCancellable *cancellable,
                            GError **error, BusAnswer &after, Make make)
{
    if (after == BusAnswer::Silent && bus) {
        after = wait_for_bus(bus, until, cancellable, error);
        if (after != BusAnswer::Answered)
            return Proxy();
    }
    for (;;) {
        Proxy proxy = make(error);
        if (proxy) {
            after = BusAnswer::Answered;
            return proxy;
        }
        if (!bus_timed_out(*error)) {
            after = g_dbus_error_is_remote_error(*error) ? BusAnswer::Answered : BusAnswer::Failed;
            return proxy;
        }
        after = BusAnswer::Silent;
        if (!bus)
            return proxy;
        g_clear_error(error);
        after = wait_for_bus(bus, until, cancellable, error);
        if (after != BusAnswer::Answered)
            return Proxy();
    }
}

} // namespace hk
