// The trusted publisher: the owner of "com.quelt.EventBus1" on the device
// event bus; the contract is written down in event.h.
#include "event-bus.h"
#include "event-private.h"

#include <memory>

struct EventPublisher {
    hk::GObjectPtr<GDBusConnection> connection;
};

extern "C" {

EventPublisher *event_publisher_new(GError **error)
{
    auto publisher = std::make_unique<EventPublisher>();
    publisher->connection = hk::event_bus::connect(false, nullptr, error);
    if (!publisher->connection)
        return nullptr;
    // 4: DBUS_NAME_FLAG_DO_NOT_QUEUE. Replies 1 and 4: primary owner, already owner.
    hk::GVariantPtr reply = hk::event_bus::call_driver(publisher->connection.get(), "RequestName",
                                                       g_variant_new("(su)", EVENT_BUS_NAME, 4u),
                                                       "(u)", nullptr, error);
    if (!reply)
        return nullptr;
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    if (result != 1 && result != 4) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS,
                    "The name %s is owned by another connection", EVENT_BUS_NAME);
        return nullptr;
    }
    return publisher.release();
}

uint32_t event_publisher_publish(EventPublisher *publisher, const Event *event, GError **error)
{
    if (!publisher || !event) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                            "No publisher or event");
        return 0;
    }
    GDBusConnection *bus = publisher->connection.get();
    // The null destination makes this a broadcast. Emitting only queues the message and consumes
    // the floating body; the flush below is what waits for it to be written out. Success does not
    // mean that a consumer received it.
    if (!g_dbus_connection_emit_signal(bus, nullptr, EVENT_BUS_PATH, EVENT_BUS_INTERFACE,
                                       EVENT_BUS_SIGNAL, event_to_signal_body(event), error))
        return 0;
    return g_dbus_connection_flush_sync(bus, nullptr, error) ? 1 : 0;
}

void event_publisher_free(EventPublisher *publisher)
{
    if (!publisher)
        return;
    // The owner keeps the connection alive through the close and drops it on return. Closing is
    // enough to give up the name, because the bus releases the names of a connection that goes
    // away.
    std::unique_ptr<EventPublisher> owned(publisher);
    g_dbus_connection_close_sync(publisher->connection.get(), nullptr, nullptr);
}

GDBusConnection *event_publisher_get_connection(EventPublisher *publisher)
{
    return publisher ? publisher->connection.get() : nullptr;
}

} // extern "C"
