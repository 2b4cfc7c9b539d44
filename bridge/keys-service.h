// What hallkeeper-keys does as a service: its exit statuses and how it
// comes to one, becoming the publisher of button events, and parsing its
// key.
#pragma once

#include "event-ptr.h"
#include "glib-ptr.h"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

// Exit statuses. The unit restarts the bridge after every one but
// kExitUsage and kExitNameOwned (RestartPreventExitStatus=).
enum KeysExit {
    kExitOk = 0,        // stopped by SIGTERM or SIGINT
    kExitFailure = 1,   // the bus cannot be reached or was lost, or publishing failed
    kExitUsage = 2,     // bad command line
    kExitNameOwned = 3, // another publisher owns com.quelt.EventBus1
};

// How the bridge ends: its main loop, and the reason it stops, which
// decides the exit status. The first reason counts; a later one changes
// neither the status nor the log's error lines (it is logged at debug
// level). Losing the bus is kExitFailure whichever way it shows first: the
// bus closing a connection that is watched, or a publish failing on it. A
// stop asked for by a signal is kExitOk, also when the bus goes while the
// bridge stops.
class KeysEnd
{
  public:
    // The main loop runs on the global default main context.
    KeysEnd();
    ~KeysEnd();
    KeysEnd(const KeysEnd &) = delete;
    KeysEnd &operator=(const KeysEnd &) = delete;

    // SIGTERM and SIGINT end the bridge with kExitOk from now on.
    void stop_on_signals();

    // From now on, the bus closing the connection (the bus went away, or
    // dropped the connection) ends the bridge with kExitFailure and the
    // line "Lost the connection to WHAT: REASON". GLib's exit-on-close is
    // turned off on it: its SIGTERM would end the bridge as a stop asked
    // for. A connection that the bridge closes itself ends nothing. The
    // connection is referenced until unwatch() or the end's destruction.
    void watch(GDBusConnection *connection, const char *what);
    void unwatch(GDBusConnection *connection);

    // Publishing failed: "Cannot publish the key: MESSAGE", kExitFailure.
    void publish_failed(const char *message);

    // Ends the bridge with status; the caller has said why.
    void end(int status);

    // Runs the main loop until the bridge ends; at once when it has.
    void run();

    bool ended() const { return ended_; }
    int status() const { return status_; }

  private:
    struct Watch {
        hk::GObjectPtr<GDBusConnection> connection;
        std::string what;
        gulong handler = 0;
    };
    struct LoopDeleter {
        void operator()(GMainLoop *loop) const { g_main_loop_unref(loop); }
    };

    static void on_closed(GDBusConnection *connection, gboolean remote_peer_vanished, GError *error,
                          gpointer data);
    static gboolean on_signal(gpointer data);

    std::unique_ptr<GMainLoop, LoopDeleter> loop_;
    std::vector<std::unique_ptr<Watch>> watches_;
    std::vector<guint> signal_sources_;
    bool ended_ = false;
    int status_ = kExitOk;
};

// Becomes the owner of com.quelt.EventBus1. kExitOk with publisher set, or
// the exit status with its one log line said.
int keys_become_publisher(hk::PublisherPtr &publisher);

// A key given as a name (KEY_POWER, BTN_0) or as a number (116, 0x74).
// False when it names no key.
bool keys_parse_key(const char *text, unsigned int &code, std::string &name);
