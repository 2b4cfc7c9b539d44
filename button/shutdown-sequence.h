// Long-press shutdown sequence: a beep, the LED's booting state, and a
// power-off request made from a later dispatch of the main loop.
#pragma once

#include <glib.h>

// Beeps, shows "LED_STATE_BOOTING" and queues the power-off request. Runs
// on the main-loop thread with no lock held.
void run_shutdown_sequence();

// Queues one power-off request, delay_seconds from now, on the default
// main context. The request cannot be cancelled.
void schedule_power_off(guint32 delay_seconds);

// Asks the firmware manager to power the device off.
gboolean power_off_cb(gpointer user_data);
