// What the daemon's requests on the system bus share: the daemon's stop,
// which ends every wait on the bus, and the round trip that tells whether
// the bus answers at all.
#pragma once

#include <gio/gio.h>

namespace hk
{

// Marks the start of the daemon's stop, from any thread: the first call
// counts. Cancels stop_cancellable(), so that a request the main loop is
// waiting on gives up at once and the loop sees the quit signal.
void begin_stop();

// When the stop began (monotonic clock, microseconds); 0 before it has.
gint64 stop_began_at();

// Cancelled once the stop has begun. Every request made on the main loop
// or on the event thread waits on it.
GCancellable *stop_cancellable();

// What came of one round trip to the bus daemon.
enum class BusAnswer {
    Answered, // the bus took the message and answered it
    Silent,   // no answer within the time given: the bus is stalled or flooded
    Failed,   // the connection is closed, or the wait was cancelled
};

// Asks the bus daemon itself for its id (org.freedesktop.DBus.GetId, which
// every caller may ask), waiting at most timeout_ms. An answer means the
// bus is reading this connection's messages again: whatever is written
// after it reaches its peer at once, not when a stall ends.
BusAnswer ask_bus(GDBusConnection *bus, int timeout_ms, GCancellable *cancellable,
                  GError **error = nullptr);

// How long one such round trip waits for the bus: far longer than any
// answer of a bus that is working, short enough that a request made while
// the bus stalled goes out within a few seconds of its return.
inline constexpr int bus_answer_try_ms = 2000;

// Asks the bus again and again, each round trip as ask_bus with at most
// bus_answer_try_ms, until it answers or the monotonic time until
// (microseconds) has come: Silent then, with no error set.
BusAnswer wait_for_bus(GDBusConnection *bus, gint64 until, GCancellable *cancellable,
                       GError **error = nullptr);

} // namespace hk
