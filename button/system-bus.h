// The process's shared system-bus connection, kept for the daemon's life.
//
// GLib keeps its shared connection only while somebody holds a reference
// to it: without one held between requests, every request would open a
// new connection (socket, authentication, Hello) and drop it again. The
// daemon takes one reference once it has had the connection, at start or,
// when the bus was not there then, from the first request that got it, and
// drops it at the end. Requests still take and release their own
// references, and make and release their proxies, as before.
//
// When the bus closes the kept connection (the bus went away), the
// closed function given at start is called, on the thread that runs the
// connection's main context. GLib's own SIGTERM on close is turned off for
// this connection: the event consumer's connection raises one of its own,
// and a second SIGTERM after the first one's source has gone would end the
// process without its stop line.
#pragma once

#include <gio/gio.h>

namespace hk
{

using SystemBusClosedFunc = void (*)();

// Records closed, gets the shared connection and keeps it. Nothing is
// logged when the bus is not there: a later request may keep it.
void system_bus_keep_at_start(SystemBusClosedFunc closed);

// Keeps connection, the shared system-bus connection that a request has
// had, when none is kept yet. Safe from any thread; connection may be NULL.
void system_bus_keep(GDBusConnection *connection);

// Drops the kept connection, if any. Called at stop, once no request can
// run any more.
void system_bus_release();

} // namespace hk
