// What the consumer and the publisher share: the connection to the device
// event bus and the calls to its driver.
#pragma once

#include "glib-ptr.h"

#include <gio/gio.h>

namespace hk::event_bus
{

constexpr const char *kDriver = "org.freedesktop.DBus";

// The address of the device event bus: HALLKEEPER_EVENT_BUS_ADDRESS when it
// is set and not empty, otherwise the event bus socket of the device.
const char *address();

// A connection of its own to the device event bus, so that closing it
// touches no other connection of the process. exit_on_close: whether the
// process gets SIGTERM when the bus closes the connection. Connecting and
// authenticating give up when cancellable (which may be NULL) is cancelled.
hk::GObjectPtr<GDBusConnection> connect(bool exit_on_close, GCancellable *cancellable,
                                        GError **error);

// Calls a method of the bus driver and waits for its reply, or for
// cancellable (which may be NULL).
hk::GVariantPtr call_driver(GDBusConnection *connection, const char *method, GVariant *parameters,
                            const char *reply_type, GCancellable *cancellable, GError **error);

} // namespace hk::event_bus
