// Device event bus client: consumers, subscription expressions, events and
// the trusted publisher. The contract is written down in event.h.
#include "event.h"
#include "event-private.h"

#include "glib-ptr.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct Event {
    std::map<std::string, std::string> values;
};

namespace
{

struct Term {
    std::string key;
    std::optional<std::string> value;
};

using Terms = std::vector<Term>;

struct Subscription {
    Terms terms;
    EventCallback callback;
    void *user_data;
};

struct PublisherWatch {
    EventPublisherLostCallback callback;
    void *user_data;
};

constexpr const char *kBusDriver = "org.freedesktop.DBus";

bool terms_match(const Terms &terms, const Event &event)
{
    for (const Term &term : terms) {
        auto it = event.values.find(term.key);
        if (it == event.values.end())
            return false;
        if (term.value && it->second != *term.value)
            return false;
    }
    return true;
}

// A private connection to the system bus, so that closing it never touches
// the process's shared connection. exit_on_close: whether the process gets
// SIGTERM when the bus closes the connection.
hk::GObjectPtr<GDBusConnection> connect_system_bus(bool exit_on_close, GError **error)
{
    hk::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error));
    if (!address)
        return nullptr;
    hk::GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error));
    if (connection)
        g_dbus_connection_set_exit_on_close(connection.get(), exit_on_close);
    return connection;
}

// Calls a method of the bus driver and waits for its reply.
hk::GVariantPtr call_bus_driver(GDBusConnection *connection, const char *method,
                                GVariant *parameters, const char *reply_type, GError **error)
{
    return hk::GVariantPtr(g_dbus_connection_call_sync(
        connection, kBusDriver, "/org/freedesktop/DBus", kBusDriver, method, parameters,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error));
}

} // namespace

struct SubscribeExpression {
    Terms terms;
};

struct EventConsumer {
    std::string name;
    GMainContext *context = nullptr; // owned; run by thread
    GThread *thread = nullptr;       // joined at free
    gint stopping = 0;

    // Touched only by the subscribing and the freeing thread.
    hk::GObjectPtr<GDBusConnection> connection;
    guint event_signal_id = 0;
    guint owner_signal_id = 0;

    // Shared with the consumer thread.
    GMutex lock;
    std::vector<std::shared_ptr<const Subscription>> subscriptions;
    std::vector<std::shared_ptr<const PublisherWatch>> watches;
    std::string owner; // unique name of the publisher; empty while none
    bool owner_known = false;

    EventConsumer() { g_mutex_init(&lock); }
    EventConsumer(const EventConsumer &) = delete;
    EventConsumer &operator=(const EventConsumer &) = delete;
    ~EventConsumer()
    {
        if (context) {
            drain_context();
            g_main_context_unref(context);
        }
        g_mutex_clear(&lock);
    }

    // Runs what is still queued on the context once the thread has gone and
    // the connection is closed: callbacks leave work there (a proxy's
    // destroy notifications, made on this context, come as idle sources),
    // and a context dropped with it would lose the data those free. No
    // callback of the user's runs from here: the subscriptions and the
    // watches are gone.
    void drain_context()
    {
        g_main_context_push_thread_default(context);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }
};

struct EventPublisher {
    hk::GObjectPtr<GDBusConnection> connection;
};

namespace
{

gpointer consumer_thread(gpointer data)
{
    auto *consumer = static_cast<EventConsumer *>(data);
    g_main_context_push_thread_default(consumer->context);
    while (!g_atomic_int_get(&consumer->stopping))
        g_main_context_iteration(consumer->context, TRUE);
    g_main_context_pop_thread_default(consumer->context);
    return nullptr;
}

void on_owner_changed(GDBusConnection *, const gchar *sender, const gchar *, const gchar *,
                      const gchar *, GVariant *parameters, gpointer user_data)
{
    auto *consumer = static_cast<EventConsumer *>(user_data);
    if (g_strcmp0(sender, kBusDriver) != 0 ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        return;
    const gchar *name = nullptr;
    const gchar *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
    if (g_strcmp0(name, EVENT_BUS_NAME) != 0)
        return;
    // The change is compared with the publisher believed, not with the
    // signal's old owner: an owner learned from GetNameOwner after this
    // change was made is the change's own new owner.
    std::vector<std::shared_ptr<const PublisherWatch>> watches;
    {
        hk::MutexGuard guard(consumer->lock);
        if (consumer->owner_known && !consumer->owner.empty() && consumer->owner != new_owner)
            watches = consumer->watches;
        consumer->owner = new_owner;
        consumer->owner_known = true;
    }
    for (const auto &watch : watches)
        watch->callback(watch->user_data);
}

void on_event_signal(GDBusConnection *, const gchar *sender, const gchar *, const gchar *,
                     const gchar *, GVariant *parameters, gpointer user_data)
{
    auto *consumer = static_cast<EventConsumer *>(user_data);
    std::vector<std::shared_ptr<const Subscription>> subscriptions;
    {
        hk::MutexGuard guard(consumer->lock);
        if (!consumer->owner_known || consumer->owner.empty() ||
            g_strcmp0(sender, consumer->owner.c_str()) != 0)
            return;
        subscriptions = consumer->subscriptions;
    }
    std::unique_ptr<Event> event(event_from_signal_body(parameters));
    if (!event)
        return;
    for (const auto &subscription : subscriptions) {
        if (terms_match(subscription->terms, *event))
            subscription->callback(std::make_unique<Event>(*event).release(),
                                   subscription->user_data);
    }
}

// Adds a match rule and waits for the bus to answer: the rule is in force
// when this returns true.
bool add_match(EventConsumer &consumer, const char *rule)
{
    hk::ErrorHolder error;
    if (call_bus_driver(consumer.connection.get(), "AddMatch", g_variant_new("(s)", rule), "()",
                        error.out()))
        return true;
    g_warning("Event consumer %s: cannot add a match rule: %s", consumer.name.c_str(),
              error.message());
    return false;
}

// Connects the consumer, adds its match rules and learns the publisher.
bool consumer_connect(EventConsumer &consumer)
{
    hk::ErrorHolder error;
    // A consumer whose bus has gone would be deaf for good: like GLib's
    // shared bus connections, it stops the process instead, which a
    // service manager restarts.
    hk::GObjectPtr<GDBusConnection> connection = connect_system_bus(true, error.out());
    if (!connection) {
        g_warning("Event consumer %s: cannot reach the system bus: %s", consumer.name.c_str(),
                  error.message());
        return false;
    }

    // Signals are subscribed to before the rules go in, on the consumer's
    // context, so that nothing the rules let through is missed. Senders are
    // checked by the callbacks themselves.
    g_main_context_push_thread_default(consumer.context);
    consumer.owner_signal_id = g_dbus_connection_signal_subscribe(
        connection.get(), nullptr, kBusDriver, "NameOwnerChanged", "/org/freedesktop/DBus",
        EVENT_BUS_NAME, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_owner_changed, &consumer, nullptr);
    consumer.event_signal_id = g_dbus_connection_signal_subscribe(
        connection.get(), nullptr, EVENT_BUS_INTERFACE, EVENT_BUS_SIGNAL, EVENT_BUS_PATH, nullptr,
        G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_event_signal, &consumer, nullptr);
    g_main_context_pop_thread_default(consumer.context);
    consumer.connection = std::move(connection);
    GDBusConnection *bus = consumer.connection.get();

    // From here on the context belongs to the consumer's thread.
    consumer.thread =
        g_thread_try_new(consumer.name.c_str(), consumer_thread, &consumer, error.out());
    if (!consumer.thread) {
        g_warning("Event consumer %s: cannot start its thread: %s", consumer.name.c_str(),
                  error.message());
        return false;
    }

    // Owner changes are followed first, then the owner is looked up, and
    // only then is the rule for events added: once that rule shows on the
    // bus, the publisher is known and an event from it is delivered.
    if (!add_match(consumer, "type='signal',sender='org.freedesktop.DBus',"
                             "path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
                             "member='NameOwnerChanged',arg0='" EVENT_BUS_NAME "'"))
        return false;

    // A change that the consumer thread has already applied is newer than
    // this answer and is kept.
    std::string owner;
    hk::GVariantPtr reply = call_bus_driver(
        bus, "GetNameOwner", g_variant_new("(s)", EVENT_BUS_NAME), "(s)", error.out());
    if (reply) {
        const gchar *unique = nullptr;
        g_variant_get(reply.get(), "(&s)", &unique);
        owner = unique;
    } else if (!g_dbus_error_is_remote_error(error.get())) {
        g_warning("Event consumer %s: cannot look up the publisher: %s", consumer.name.c_str(),
                  error.message());
        return false;
    }
    {
        hk::MutexGuard guard(consumer.lock);
        if (!consumer.owner_known) {
            consumer.owner = owner;
            consumer.owner_known = true;
        }
    }

    return add_match(consumer,
                     "type='signal',sender='" EVENT_BUS_NAME "',path='" EVENT_BUS_PATH
                     "',interface='" EVENT_BUS_INTERFACE "',member='" EVENT_BUS_SIGNAL "'");
}

// Once the thread has been joined, no callback is running or will run.
void consumer_stop_thread(EventConsumer &consumer)
{
    if (!consumer.thread)
        return;
    g_atomic_int_set(&consumer.stopping, 1);
    g_main_context_wakeup(consumer.context);
    g_thread_join(consumer.thread);
    consumer.thread = nullptr;
    g_atomic_int_set(&consumer.stopping, 0);
}

void consumer_disconnect(EventConsumer &consumer)
{
    if (!consumer.connection)
        return;
    GDBusConnection *bus = consumer.connection.get();
    if (consumer.event_signal_id)
        g_dbus_connection_signal_unsubscribe(bus, consumer.event_signal_id);
    if (consumer.owner_signal_id)
        g_dbus_connection_signal_unsubscribe(bus, consumer.owner_signal_id);
    consumer.event_signal_id = 0;
    consumer.owner_signal_id = 0;
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    consumer.connection.reset();
    hk::MutexGuard guard(consumer.lock);
    consumer.owner.clear();
    consumer.owner_known = false;
}

} // namespace

extern "C" {

EventConsumer *event_consumer_new(const char *name)
{
    if (!name || !*name)
        return nullptr;
    auto consumer = std::make_unique<EventConsumer>();
    consumer->name = name;
    consumer->context = g_main_context_new();
    return consumer.release();
}

SubscribeExpression *subscribe_expression_new(void)
{
    return std::make_unique<SubscribeExpression>().release();
}

uint32_t subscribe_expression_add_key_value(SubscribeExpression *expression, const char *key,
                                            const char *value)
{
    if (!expression || !key || !value)
        return 0;
    expression->terms.push_back(Term{key, std::string(value)});
    return 1;
}

uint32_t subscribe_expression_add_key(SubscribeExpression *expression, const char *key)
{
    if (!expression || !key)
        return 0;
    expression->terms.push_back(Term{key, std::nullopt});
    return 1;
}

uint32_t event_consumer_subscribe(EventConsumer *consumer, const SubscribeExpression *expression,
                                  EventCallback callback, void *user_data)
{
    if (!consumer || !expression || !callback)
        return 0;
    // Listed before the first connection's rules go in, so that an event
    // let through by them finds it.
    auto subscription =
        std::make_shared<const Subscription>(Subscription{expression->terms, callback, user_data});
    {
        hk::MutexGuard guard(consumer->lock);
        consumer->subscriptions.push_back(subscription);
    }
    if (!consumer->connection && !consumer_connect(*consumer)) {
        consumer_stop_thread(*consumer);
        consumer_disconnect(*consumer);
        hk::MutexGuard guard(consumer->lock);
        auto &list = consumer->subscriptions;
        list.erase(std::remove(list.begin(), list.end(), subscription), list.end());
        return 0;
    }
    return 1;
}

uint32_t event_consumer_watch_publisher(EventConsumer *consumer,
                                        EventPublisherLostCallback callback, void *user_data)
{
    if (!consumer || !callback)
        return 0;
    auto watch = std::make_shared<const PublisherWatch>(PublisherWatch{callback, user_data});
    hk::MutexGuard guard(consumer->lock);
    consumer->watches.push_back(std::move(watch));
    return 1;
}

void subscribe_expression_free(SubscribeExpression *expression)
{
    std::unique_ptr<SubscribeExpression> owned(expression);
}

void event_consumer_free(EventConsumer *consumer)
{
    if (!consumer)
        return;
    std::unique_ptr<EventConsumer> owned(consumer);
    // With no subscription and no watch left, a dispatch that starts from
    // now on calls nothing; the join waits for one in progress.
    {
        hk::MutexGuard guard(consumer->lock);
        consumer->subscriptions.clear();
        consumer->watches.clear();
    }
    consumer_stop_thread(*consumer);
    consumer_disconnect(*consumer);
}

Event *event_new(void)
{
    return std::make_unique<Event>().release();
}

uint32_t event_set_value(Event *event, const char *key, const char *value)
{
    if (!event || !key || !value)
        return 0;
    event->values[key] = value;
    return 1;
}

const char *event_get_value(const Event *event, const char *key)
{
    if (!event || !key)
        return nullptr;
    auto it = event->values.find(key);
    return it == event->values.end() ? nullptr : it->second.c_str();
}

void event_free(Event *event)
{
    std::unique_ptr<Event> owned(event);
}

Event *event_from_signal_body(GVariant *body)
{
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(a{ss})")))
        return nullptr;
    auto event = std::make_unique<Event>();
    GVariantIter *iter = nullptr;
    g_variant_get(body, "(a{ss})", &iter);
    const gchar *key = nullptr;
    const gchar *value = nullptr;
    while (g_variant_iter_next(iter, "{&s&s}", &key, &value))
        event->values[key] = value;
    g_variant_iter_free(iter);
    return event.release();
}

GVariant *event_to_signal_body(const Event *event)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    if (event) {
        for (const auto &[key, value] : event->values)
            g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
    }
    return g_variant_new("(a{ss})", &builder);
}

uint32_t subscribe_expression_matches(const SubscribeExpression *expression, const Event *event)
{
    if (!expression || !event)
        return 0;
    return terms_match(expression->terms, *event) ? 1 : 0;
}

EventPublisher *event_publisher_new(GError **error)
{
    auto publisher = std::make_unique<EventPublisher>();
    publisher->connection = connect_system_bus(false, error);
    if (!publisher->connection)
        return nullptr;
    // 4: DBUS_NAME_FLAG_DO_NOT_QUEUE. Replies 1 and 4: primary owner, already owner.
    hk::GVariantPtr reply =
        call_bus_driver(publisher->connection.get(), "RequestName",
                        g_variant_new("(su)", EVENT_BUS_NAME, 4u), "(u)", error);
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
    if (!g_dbus_connection_emit_signal(bus, nullptr, EVENT_BUS_PATH, EVENT_BUS_INTERFACE,
                                       EVENT_BUS_SIGNAL, event_to_signal_body(event), error))
        return 0;
    return g_dbus_connection_flush_sync(bus, nullptr, error) ? 1 : 0;
}

void event_publisher_free(EventPublisher *publisher)
{
    if (!publisher)
        return;
    std::unique_ptr<EventPublisher> owned(publisher);
    g_dbus_connection_close_sync(publisher->connection.get(), nullptr, nullptr);
}

GDBusConnection *event_publisher_get_connection(EventPublisher *publisher)
{
    return publisher ? publisher->connection.get() : nullptr;
}

} // extern "C"
