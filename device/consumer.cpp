// The consumer side of the device event bus: subscriptions, the publisher
// it believes, and the thread its callbacks run on; the contract is
// written down in event.h.
#include "event-bus.h"
#include "event-model.h"
#include "event-private.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace
{

using hk::event_bus::kDriver;

struct Subscription {
    hk::events::Terms terms;
    EventCallback callback;
    void *user_data;
};

struct PublisherWatch {
    EventPublisherLostCallback callback;
    void *user_data;
};

} // namespace

struct EventConsumer {
    std::string name;
    GMainContext *context = nullptr; // owned; run by thread
    GThread *thread = nullptr;       // joined at free
    gint stopping = 0;

    // Touched only by the subscribing and the freeing thread.
    hk::GObjectPtr<GDBusConnection> connection; // to the event bus, its own
    // The process's shared system-bus connection, held while the consumer
    // is subscribed: the callbacks' requests to the device services find it
    // open, and need no connection of their own.
    hk::GObjectPtr<GDBusConnection> system_bus;
    // Gives up the connecting; may be empty.
    hk::GObjectPtr<GCancellable> cancellable;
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
    if (g_strcmp0(sender, kDriver) != 0 ||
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
        if (hk::events::terms_match(subscription->terms, *event))
            subscription->callback(std::make_unique<Event>(*event).release(),
                                   subscription->user_data);
    }
}

// Whether the connecting failed because its cancellable said so: that is
// no failure to report.
bool given_up(const EventConsumer &consumer, const hk::ErrorHolder &error)
{
    return consumer.cancellable && g_cancellable_is_cancelled(consumer.cancellable.get()) &&
           g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Adds a match rule and waits for the bus to answer: the rule is in force
// when this returns true.
bool add_match(EventConsumer &consumer, const char *rule)
{
    hk::ErrorHolder error;
    if (hk::event_bus::call_driver(consumer.connection.get(), "AddMatch",
                                   g_variant_new("(s)", rule), "()", consumer.cancellable.get(),
                                   error.out()))
        return true;
    if (!given_up(consumer, error))
        g_warning("Event consumer %s: cannot add a match rule: %s", consumer.name.c_str(),
                  error.message());
    return false;
}

// Connects the consumer, adds its match rules and learns the publisher.
bool consumer_connect(EventConsumer &consumer)
{
    hk::ErrorHolder error;
    // Either bus gone would leave the consumer deaf, or its callbacks
    // unable to act, for good: like GLib's shared bus connections, the
    // consumer's own stops the process instead, which a service manager
    // restarts.
    GCancellable *cancellable = consumer.cancellable.get();
    consumer.system_bus.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, cancellable, error.out()));
    if (!consumer.system_bus) {
        if (given_up(consumer, error))
            return false;
        g_warning("Event consumer %s: cannot reach the system bus: %s", consumer.name.c_str(),
                  error.message());
        return false;
    }
    hk::GObjectPtr<GDBusConnection> connection =
        hk::event_bus::connect(true, cancellable, error.out());
    if (!connection) {
        if (given_up(consumer, error))
            return false;
        g_warning("Event consumer %s: cannot reach the event bus at %s: %s", consumer.name.c_str(),
                  hk::event_bus::address(), error.message());
        return false;
    }

    // Signals are subscribed to before the rules go in, on the consumer's
    // context, so that nothing the rules let through is missed. Senders are
    // checked by the callbacks themselves.
    g_main_context_push_thread_default(consumer.context);
    consumer.owner_signal_id = g_dbus_connection_signal_subscribe(
        connection.get(), nullptr, kDriver, "NameOwnerChanged", "/org/freedesktop/DBus",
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
    hk::GVariantPtr reply = hk::event_bus::call_driver(
        bus, "GetNameOwner", g_variant_new("(s)", EVENT_BUS_NAME), "(s)", cancellable, error.out());
    if (reply) {
        const gchar *unique = nullptr;
        g_variant_get(reply.get(), "(&s)", &unique);
        owner = unique;
    } else if (given_up(consumer, error)) {
        return false;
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
    consumer.system_bus.reset();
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

uint32_t event_consumer_set_cancellable(EventConsumer *consumer, GCancellable *cancellable)
{
    if (!consumer)
        return 0;
    consumer->cancellable.reset(cancellable ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr);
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

} // extern "C"
