// The Hallkeeper daemon: routes its log to syslog, ignores SIGHUP and
// SIGPIPE, stops on SIGTERM or SIGINT, and runs the button monitor on one
// main loop. Exit status 0 after a stop by signal; 1 when the signal
// dispositions cannot be set or the button's events cannot be subscribed to,
// said on stderr too unless stderr is the journal's stream.
#include "button-monitor.h"
#include "hallkeeper-log.h"
#include "library-warnings.h"
#include "service-ready.h"
#include "stop-reason.h"
#include "stop-watch.h"
#include "system-bus.h"
#include "ve-log.h"

#include <glib-unix.h>
#include <glib.h>
#include <malloc.h>
#include <signal.h>

#include <string>

namespace
{

GMainLoop *main_loop = nullptr;

gboolean quit_signal_cb(gpointer)
{
    hk::begin_stop();
    g_main_loop_quit(main_loop);
    return G_SOURCE_REMOVE;
}

} // namespace

int main()
{
    // One malloc arena for every thread: glibc would give each of the
    // daemon's six threads one of its own, whose high-water marks, at
    // rest, cost more than a hundred kilobytes of private memory; the
    // threads seldom allocate at once, so sharing costs nothing.
    mallopt(M_ARENA_MAX, 1);
    ve_log_syslog();

    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaddset(&ignore.sa_mask, SIGHUP);
    sigaddset(&ignore.sa_mask, SIGPIPE);
    ignore.sa_flags = 0;
    if (sigaction(SIGHUP, &ignore, nullptr) != 0 || sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        g_log(nullptr, hk::log_level_failure, "%sFailed to set up signal handlers.",
              hk::log_prefix);
        hk::say_stop_reason("hallkeeper", "Failed to set up signal handlers.");
        return 1;
    }

    // A quit signal is seen at once, also while the start or the main loop
    // waits on a bus; the watch comes first, so that no signal from here
    // on escapes it.
    start_stop_watch(quit_signal_cb);
    // And it takes precedence over every timer that is due in the same
    // main-loop iteration: once it has been seen, no long press and no
    // queued power-off request is acted on.
    g_unix_signal_add_full(G_PRIORITY_HIGH, SIGTERM, quit_signal_cb, nullptr, nullptr);
    g_unix_signal_add_full(G_PRIORITY_HIGH, SIGINT, quit_signal_cb, nullptr, nullptr);

    g_log(nullptr, G_LOG_LEVEL_INFO, "%sStarting Hallkeeper", hk::log_prefix);

    main_loop = g_main_loop_new(nullptr, FALSE);
    // A daemon that cannot hear the button stops at once with status 1
    // instead of running on deaf: its service manager starts it again, and
    // the failure shows there. What kept it from subscribing (the bus not
    // yet there, or too busy to take a connection) may well have passed.
    int status = 0;
    // The event library's lines say what kept it from subscribing.
    hk::keep_library_warnings();
    bool subscribed = subscribe_button_events();
    std::string why = hk::end_library_warnings();
    if (subscribed) {
        service_ready();
        g_main_loop_run(main_loop);
    } else if (hk::stop_began_at() != 0) {
        // Stopped while it was still connecting: a stop like any other.
    } else {
        status = 1;
        hk::say_stop_reason("hallkeeper", "Cannot subscribe to the button's events" +
                                              (why.empty() ? "" : ": " + why));
    }

    release_button_events();
    end_stop_watch();
    g_main_loop_unref(main_loop);
    main_loop = nullptr;

    g_log(nullptr, G_LOG_LEVEL_INFO, "%sHallkeeper stopped", hk::log_prefix);
    ve_log_cleanup();
    return status;
}
