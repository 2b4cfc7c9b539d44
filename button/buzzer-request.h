// Buzzer requests: a proxy made afresh for each request and released after
// its one call. Failures are dropped without a message.
#pragma once

namespace hk
{

// Asks the buzzer to beep.
void buzzer_beep();

// Sets the buzzer's alarm on or off.
void buzzer_set_alarm(bool enabled);

// The alarm-off requests of short presses, made in the order asked on a
// thread of their own ("AlarmRequests", started at the first request), so
// that a request the system bus holds up never holds up the button events
// after it: the next press is timed from when it comes, not from when the
// bus let the last request go. Each request asked for is made once; one
// that could not be sent because the bus gave no answer in time is tried
// again, up to four times in all (about 100 s), so that it comes late
// rather than never.

// Queues one alarm-off request and returns at once. Where the thread
// cannot be started, the request is made before this returns.
void queue_alarm_off();

// Returns once every request queued before the call has been made.
void wait_for_alarm_requests();

// Makes the requests still queued, then ends the thread; a later
// queue_alarm_off starts it again.
void end_alarm_requests();

} // namespace hk
