// Buzzer requests: a proxy made afresh for each request and released after
// its one call, on the kept system-bus connection (system-bus.h). Failures
// are dropped without a message.
#pragma once

namespace hk
{

// Asks the buzzer to beep.
void buzzer_beep();

// Sets the buzzer's alarm on or off.
void buzzer_set_alarm(bool enabled);

} // namespace hk
