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
// process gets SIGTERM when the bus closes the connection.
hk::GObjectPtr<GDBusConnection> connect(bool exit_on_close, GError **error);

// Calls a method of the bus driver and waits for its reply.
hk::GVariantPtr call_driver(GDBusConnection *connection, const char *method, GVariant *parameters,
                            const char *reply_type, GError **error);

} // namespace hk::event_bus
