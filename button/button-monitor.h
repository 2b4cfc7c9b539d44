// Button monitor: follows button "1" on the device event bus, tells short
// presses from long ones with a 2000 ms main-loop timer, silences the alarm
// on a short press and runs the shutdown sequence on a long one.
#pragma once

#include "event.h"

#include <atomic>
#include <glib.h>

// The daemon's consumer on the event bus, held from set-up to tear-down.
extern EventConsumer *event_consumer;

// Source id of the pending long-press timer; 0 while none is pending.
// Written only with button_timer_mutex held.
extern std::atomic<guint> button_timer_id;
extern GMutex button_timer_mutex;

// How long the button must stay down to count as a long press.
inline constexpr guint long_press_delay_ms = 2000;

// Subscribes to the events of button "1". Failures are logged here; false
// then, for a daemon that cannot hear the button must not pass for one
// that can.
bool subscribe_button_events();

// Removes a pending long-press timer and frees the consumer.
void release_button_events();

// Event callback: takes ownership of the event and frees it.
void button_event_cb(Event *event, void *user_data);

// The long-press timer's callback.
gboolean long_press_cb(gpointer user_data);

// Called by the event library when the publisher of the button's events
// has gone or been replaced: a pending press ends without a power-off and
// without a buzzer request, for nobody is left to release it.
void publisher_lost_cb(void *user_data);
