// What hallkeeper-keys does as a service; see keys-service.h.
#include "keys-service.h"

#include "glib-ptr.h"
#include "hallkeeper-log.h"

#include <glib-unix.h>
#include <libevdev/libevdev.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

// Decides how and when the process ends, and parses the key and acquires the publisher for it.
// Signals, closed connections and failed publishes all arrive at end(), which records the first
// status and quits the main loop that run() is in. The callbacks carry a pointer to the KeysEnd
// object, so it has to stay in place while they are installed, and its destructor removes them.
KeysEnd::KeysEnd() : loop_(g_main_loop_new(nullptr, FALSE)) {}

KeysEnd::~KeysEnd()
{
    for (guint id : signal_sources_)
        g_source_remove(id);
    // The connections may outlive this object, and a handler left on one would be called with a
    // dangling pointer.
    for (const auto &watch : watches_)
        g_signal_handler_disconnect(watch->connection.get(), watch->handler);
}

void KeysEnd::stop_on_signals()
{
    for (int signum : {SIGTERM, SIGINT})
        signal_sources_.push_back(
            g_unix_signal_add_full(G_PRIORITY_HIGH, signum, on_signal, this, nullptr));
}

// Keeps the source installed, so a second signal while the bridge is stopping is absorbed by
// end(), and the destructor still has a live id to remove.
gboolean KeysEnd::on_signal(gpointer data)
{
    static_cast<KeysEnd *>(data)->end(kExitOk);
    return G_SOURCE_CONTINUE;
}

void KeysEnd::watch(GDBusConnection *connection, const char *what)
{
    if (!connection)
        return;
    auto watch = std::make_unique<Watch>();
    watch->connection.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
    watch->what = what;
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    watch->handler = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), this);
    // Added before the check for a closed connection, so that on_closed() finds the name to log.
    watches_.push_back(std::move(watch));
    // Closed before the handler was there: its signal may have gone by.
    if (g_dbus_connection_is_closed(connection))
        on_closed(connection, TRUE, nullptr, this);
}

// A connection that is not watched, NULL included, is ignored.
void KeysEnd::unwatch(GDBusConnection *connection)
{
    auto it = std::find_if(watches_.begin(), watches_.end(), [&](const auto &watch) {
        return watch->connection.get() == connection;
    });
    if (it == watches_.end())
        return;
    // Disconnected before the entry is erased, since erasing drops a reference that may be the
    // last.
    g_signal_handler_disconnect(connection, (*it)->handler);
    watches_.erase(it);
}

void KeysEnd::on_closed(GDBusConnection *connection, gboolean remote_peer_vanished, GError *error,
                        gpointer data)
{
    auto &self = *static_cast<KeysEnd *>(data);
    // False when this process closed the connection itself, which is no loss.
    if (!remote_peer_vanished)
        return;
    auto it = std::find_if(self.watches_.begin(), self.watches_.end(), [&](const auto &watch) {
        return watch->connection.get() == connection;
    });
    std::string what = it != self.watches_.end() ? (*it)->what : "the bus";
    // There is no error when watch() calls this for a connection already closed.
    std::string reason = error ? error->message : "the connection is closed";
    if (self.ended_) {
        g_debug("Lost the connection to %s: %s", what.c_str(), reason.c_str());
        return;
    }
    g_log(nullptr, hk::log_level_failure, "Lost the connection to %s: %s", what.c_str(),
          reason.c_str());
    self.end(kExitFailure);
}

void KeysEnd::publish_failed(const char *message)
{
    if (ended_) {
        g_debug("Cannot publish the key: %s", message);
        return;
    }
    g_log(nullptr, hk::log_level_failure, "Cannot publish the key: %s", message);
    end(kExitFailure);
}

void KeysEnd::end(int status)
{
    if (ended_)
        return;
    ended_ = true;
    status_ = status;
    g_main_loop_quit(loop_.get());
}

// Quitting a GLib main loop before it runs has no lasting effect, so an end reached during
// start-up has to be checked for here, or the loop would run on.
void KeysEnd::run()
{
    if (!ended_)
        g_main_loop_run(loop_.get());
}

int keys_become_publisher(hk::PublisherPtr &publisher)
{
    hk::ErrorHolder error;
    publisher.reset(event_publisher_new(error.out()));
    if (publisher)
        return kExitOk;
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_EXISTS)) {
        // Another publisher serves the button here: nothing to do, and no
        // restart (RestartPreventExitStatus=).
        g_info("Another publisher owns " EVENT_BUS_NAME "; hallkeeper-keys is not needed here");
        return kExitNameOwned;
    }
    g_log(nullptr, hk::log_level_failure, "Cannot publish on the event bus: %s", error.message());
    return kExitFailure;
}

bool keys_parse_key(const char *text, unsigned int &code, std::string &name)
{
    if (!text || !*text)
        return false;
    // Names are tried first, and an accepted name is kept as it was typed.
    int named = libevdev_event_code_from_name(EV_KEY, text);
    if (named >= 0) {
        code = static_cast<unsigned int>(named);
        name = text;
        return true;
    }
    // strtoul would also take leading blanks and a sign, and turn -1 into a huge number.
    if (text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    // Base 0 lets the prefix choose: 116, 0x74 (7 * 16 + 4) and octal 0164 all give 116. Trailing
    // text, as in 116x, stops the parse early and is refused below, leaving code and name
    // unchanged.
    unsigned long number = std::strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0' || number > KEY_MAX)
        return false;
    code = static_cast<unsigned int>(number);
    const char *known = libevdev_event_code_get_name(EV_KEY, code);
    // A number without a known name is still accepted and is logged as "key" and the number.
    name = known ? known : "key " + std::to_string(code);
    return true;
}
