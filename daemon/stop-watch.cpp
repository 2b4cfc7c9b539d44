/*
 * Runs a private GLib main loop on its own thread, so that SIGTERM or SIGINT is noticed while the
 * default loop is blocked. The context, loop and signal sources are built before the thread
 * starts, and the thread is joined before they are released, so the shared pointers need no lock.
 */
#include "stop-watch.h"

#include "glib-ptr.h"
#include "hallkeeper-log.h"
#include "system-bus.h"

#include <glib-unix.h>
#include <signal.h>

namespace
{

GMainContext *watch_context = nullptr;
GMainLoop *watch_loop = nullptr;
GThread *watch_thread = nullptr;
GSourceFunc on_stop_cb = nullptr;

gboolean stop_seen_cb(gpointer)
{
    // This comes first: the callback queued next can run only once the main loop is free again.
    hk::begin_stop();
    g_idle_add_full(G_PRIORITY_HIGH, on_stop_cb, nullptr, nullptr);
    g_main_loop_quit(watch_loop);
    return G_SOURCE_REMOVE;
}

void watch_signal(int signum)
{
    hk::GSourcePtr source(g_unix_signal_source_new(signum));
    g_source_set_callback(source.get(), stop_seen_cb, nullptr, nullptr);
    // The context takes its own reference, so the source outlives the local pointer.
    g_source_attach(source.get(), watch_context);
}

gpointer stop_watch_thread(gpointer)
{
    g_main_context_push_thread_default(watch_context);
    g_main_loop_run(watch_loop);
    g_main_context_pop_thread_default(watch_context);
    return nullptr;
}

// Ends the thread's loop from its own context: a quit asked for before the
// thread has started its loop still counts once it does.
gboolean quit_watch_cb(gpointer)
{
    g_main_loop_quit(watch_loop);
    return G_SOURCE_REMOVE;
}

} // namespace

bool start_stop_watch(GSourceFunc on_stop)
{
    on_stop_cb = on_stop;
    watch_context = g_main_context_new();
    watch_loop = g_main_loop_new(watch_context, FALSE);
    watch_signal(SIGTERM);
    watch_signal(SIGINT);
    hk::ErrorHolder error;
    watch_thread = g_thread_try_new("StopWatch", stop_watch_thread, nullptr, error.out());
    if (watch_thread)
        return true;
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sCannot watch for a stop while requests wait: %s",
          hk::log_prefix, error.message());
    // With no thread to join, this only releases the loop and context.
    end_stop_watch();
    return false;
}

void end_stop_watch()
{
    if (watch_thread) {
        hk::GSourcePtr quit(g_idle_source_new());
        g_source_set_callback(quit.get(), quit_watch_cb, nullptr, nullptr);
        // If a signal has already ended the loop, this source never runs and the join still
        // returns.
        g_source_attach(quit.get(), watch_context);
        g_thread_join(watch_thread);
        watch_thread = nullptr;
    }
    if (watch_loop)
        g_main_loop_unref(watch_loop);
    if (watch_context)
        g_main_context_unref(watch_context);
    // Cleared so that a repeated call finds nothing to release.
    watch_loop = nullptr;
    watch_context = nullptr;
}
