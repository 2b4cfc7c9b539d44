// Sees a quit signal while the main loop is held up, waiting on a request
// to the device services or on the buses at the start: the stop begins at
// once, the wait gives up, and the loop comes round to the stop within
// moments, whatever the buses do.
#pragma once

#include <glib.h>

// Starts the watch: a thread of its own ("StopWatch"), asleep until
// SIGTERM or SIGINT comes. Then it begins the stop and queues on_stop on
// the default main context, at high priority, so that the main loop ends
// also where the signal came before the loop's own sources saw it. False,
// with why in the log, when it cannot be started: a stop then waits for
// the request under way.
bool start_stop_watch(GSourceFunc on_stop);

// Ends the watch and its thread.
void end_stop_watch();
