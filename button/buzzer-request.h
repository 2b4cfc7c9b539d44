// Buzzer requests: a proxy made afresh for each request and released after
// its one call. Failures are dropped without a message. Every request gives
// up once the daemon's stop has begun.
#pragma once

#include "system-bus.h"

namespace hk
{

// Asks the buzzer to beep, giving up at until: past it, the beep is not
// sent, or its answer not waited for. Tells whether the bus answered (the
// buzzer may still have failed): Silent when it did not by until.
BusAnswer buzzer_beep(const Deadline &until);

// Sets the buzzer's alarm on or off.
void buzzer_set_alarm(bool enabled);

// The alarm-off requests of short presses, made in the order asked on a
// thread of their own ("AlarmRequests", started at the first request), so
// that a request the system bus holds up never holds up the button events
// after it: the next press is timed from when it comes, not from when the
// bus let the last request go.
//
// A request held back by a stalled bus waits on its one unanswered message
// and goes out as soon as the bus answers it, however long the stall, with
// no more messages written meanwhile; a call that went out is never made
// again. Requests never pile up: setting the alarm off twice does what
// doing it once does, so at most one request waits behind the one under
// way, standing for every release since that one began. Where releases
// come more slowly than the buzzer answers, every release gets its call.

// Queues one alarm-off request and returns at once. Where the thread
// cannot be started, the request is made before this returns.
void queue_alarm_off();

// Returns once every request queued before the call has been made, or is
// answered by one that has.
void wait_for_alarm_requests();

// Ends the thread: the requests still queued are not made, and the one
// under way may go on until a few seconds after the daemon's stop began,
// then gives up. A later queue_alarm_off starts the thread again.
void end_alarm_requests();

} // namespace hk
