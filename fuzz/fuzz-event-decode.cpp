// Fuzzes what the event consumer does with an incoming message: a D-Bus
// message blob, or a serialised signal body, decoded into an event and
// matched against the daemon's expression.
#include "event-private.h"
#include "event.h"

#include <gio/gio.h>
#include <stddef.h>
#include <stdint.h>

namespace
{

SubscribeExpression *button_expression()
{
    static SubscribeExpression *expression = [] {
        SubscribeExpression *e = subscribe_expression_new();
        subscribe_expression_add_key_value(e, "button", "1");
        subscribe_expression_add_key(e, "pressed");
        return e;
    }();
    return expression;
}

void consume(GVariant *body)
{
    Event *event = event_from_signal_body(body);
    if (!event)
        return;
    subscribe_expression_matches(button_expression(), event);
    event_get_value(event, "pressed");
    event_get_value(event, "button");
    event_free(event);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // As a whole message from the wire.
    GError *error = nullptr;
    GDBusMessage *message = g_dbus_message_new_from_blob(const_cast<guchar *>(data), size,
                                                         G_DBUS_CAPABILITY_FLAGS_NONE, &error);
    if (message) {
        consume(g_dbus_message_get_body(message));
        g_object_unref(message);
    }
    g_clear_error(&error);

    // As an untrusted serialised body of the signal's type.
    GBytes *bytes = g_bytes_new(data, size);
    GVariant *body =
        g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(a{ss})"), bytes, FALSE));
    consume(body);
    g_variant_unref(body);
    g_bytes_unref(bytes);
    return 0;
}
