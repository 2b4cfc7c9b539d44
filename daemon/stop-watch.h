// Sees a quit signal while the main loop is held up, waiting on a request
// to the device services: the stop begins at once, the request gives up,
// and the loop comes round to the signal's own dispatch within moments,
// whatever the system bus does.
#pragma once

// Starts the watch: a thread of its own ("StopWatch"), asleep until
// SIGTERM or SIGINT comes. False, with why in the log, when it cannot be
// started: a stop then waits for the request under way.
bool start_stop_watch();

// Ends the watch and its thread.
void end_stop_watch();
