// Long-press shutdown sequence: a beep, the LED's booting state, and a
// power-off request made from a later dispatch of the main loop, written
// to the system bus within 30 s of the hold's 2000 ms or not at all. The
// LED shows the shutdown only where its PowerOff is written too.
#pragma once

#include "system-bus.h"

#include <glib.h>

// A queued power-off: what its long press left it.
struct PowerOffRequest {
    // The end of the power-off's window.
    hk::Deadline write_by;
    // SetState went out: the LED shows the shutdown, and PowerOff follows
    // whatever the bus does.
    bool led_shown;
};

// Beeps, shows "LED_STATE_BOOTING" and queues the power-off request, for a
// long press that reached its 2000 ms at long_press_reached_at (monotonic
// clock, microseconds): the window is counted from there, also when a busy
// main loop ran the long-press timer late. Runs on the main-loop thread
// with no lock held.
void run_shutdown_sequence(gint64 long_press_reached_at);

// The same for a long press that reaches its 2000 ms now.
void run_shutdown_sequence();

// Queues one power-off request, delay_seconds from now, on the default
// main context. The request cannot be cancelled.
void schedule_power_off(guint32 delay_seconds, const PowerOffRequest &request);

// Asks the firmware manager to power the device off; request is the
// PowerOffRequest queued, which the source owns.
gboolean power_off_cb(gpointer request);
