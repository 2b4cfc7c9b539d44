// Device event bus client.
//
// The device event bus
//   Events travel on a D-Bus message bus of their own, not on the system
//   bus: its address is HALLKEEPER_EVENT_BUS_ADDRESS when that is set, and
//   otherwise unix:path=/run/hallkeeper/event-bus, whose socket only the
//   event bus's own users may open. No other local user can reach, load or
//   slow the way the button's events take.
//
// Wire contract
//   An event is the D-Bus signal "Event" of the interface
//   "com.quelt.EventBus1" on the object "/com/quelt/EventBus1", carrying one
//   argument of type a{ss}: the event's keys and values, for example
//   {"button": "1", "pressed": "1"}. A key given twice keeps its last value.
//
//   Only the connection that owns the bus name "com.quelt.EventBus1" at the
//   time publishes events. A signal from any other sender, broadcast or sent
//   straight to a consumer, is dropped and never reaches a callback, and so
//   is a signal whose argument is not of type a{ss}.
//
// Matching
//   An event matches a subscription expression when every key-with-value
//   term is present in the event with exactly that value and every key-only
//   term's key is present with any value. An empty expression matches every
//   event.
//
// Threading
//   Each consumer has its own connection to the event bus and its own
//   thread, named after the consumer, on which all of its callbacks run, one
//   at a time. A callback may block; later events wait for it. The thread
//   has its own main context, pushed as its thread-default.
//
//   event_consumer_subscribe returns non-zero only once the subscription is
//   in force on the bus: an event published after it returns is delivered.
//   It returns 0 when the event bus or the system bus cannot be reached.
//
//   From its first subscription until it is freed, a consumer also holds a
//   reference to the process's shared system-bus connection (the one
//   g_bus_get_sync gives), so that requests its callbacks make on the
//   system bus find it open and open no connection of their own.
//
//   When the bus closes a consumer's connection (the bus went away), the
//   process gets SIGTERM, as GLib does for its shared bus connections (and
//   so for the system bus's): a consumer never goes deaf silently. Freeing
//   the consumer closes the connection without that.
//
//   The consumer believes one publisher at a time: the owner of the name
//   when it subscribed, and after that each new owner. When the publisher
//   it believes loses the name (it released it, its connection closed
//   because it exited or crashed, or another connection took the name
//   over), the consumer's publisher-lost callbacks are called on the same
//   thread, in order with the events: after every event that publisher
//   sent and before any event of the next owner. A publisher that is gone
//   can send no more events; whatever it left unfinished (a key it had
//   reported down) is the user's to end.
//
//   event_consumer_free stops delivery and waits for a callback in progress:
//   once it has begun, no event callback and no publisher-lost callback
//   starts (but one that the consumer's thread was already entering, which
//   it waits for), also for events already queued on the thread, and none
//   runs after it returns. It must not be called from one of the
//   consumer's own callbacks.
//
// Ownership
//   Every handle is released by its own free operation. A callback owns the
//   event it is given and frees it with event_free. Strings returned by
//   event_get_value belong to the event and live until it is freed.
//
// Failure values
//   Every operation accepts NULL for any handle (the failure value of the
//   operation that makes it) without crashing: status results are then 0,
//   values NULL, and free operations do nothing.
#pragma once

#include <gio/gio.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EVENT_BUS_NAME "com.quelt.EventBus1"
#define EVENT_BUS_PATH "/com/quelt/EventBus1"
#define EVENT_BUS_INTERFACE "com.quelt.EventBus1"
#define EVENT_BUS_SIGNAL "Event"

typedef struct Event Event;
typedef struct EventConsumer EventConsumer;
typedef struct SubscribeExpression SubscribeExpression;
typedef struct EventPublisher EventPublisher;

// Called on the consumer's thread with a new event, which the callback owns,
// and the user data given at subscription.
typedef void (*EventCallback)(Event *event, void *user_data);

// Called on the consumer's thread, with the user data given to
// event_consumer_watch_publisher, when the publisher that the consumer
// believed has lost the name (see Threading).
typedef void (*EventPublisherLostCallback)(void *user_data);

// Consumer side.

// A consumer whose thread carries the name given (at most 15 characters
// show). NULL when the name is NULL or empty. It connects to the buses
// at its first subscription.
EventConsumer *event_consumer_new(const char *name);

// A new, empty expression.
SubscribeExpression *subscribe_expression_new(void);

// Add a term: the key must be present with exactly this value.
uint32_t subscribe_expression_add_key_value(SubscribeExpression *expression, const char *key,
                                            const char *value);

// Add a term: the key must be present, with any value.
uint32_t subscribe_expression_add_key(SubscribeExpression *expression, const char *key);

// Subscribe: from its return on, every matching event is delivered to
// callback. The expression is copied; it may be freed at once.
uint32_t event_consumer_subscribe(EventConsumer *consumer, const SubscribeExpression *expression,
                                  EventCallback callback, void *user_data);

// Makes the consumer's connecting, at its first subscription, give up as
// soon as cancellable is cancelled (from any thread): that subscription
// then returns 0 at once, however long either bus would have held it up,
// and says nothing of it. The consumer keeps a reference. 0 when the
// consumer is NULL.
uint32_t event_consumer_set_cancellable(EventConsumer *consumer, GCancellable *cancellable);

// From its return on, callback is called each time the publisher that the
// consumer believes loses the name; it is not called when the name gains
// an owner where it had none. 0 when the consumer or callback is NULL.
uint32_t event_consumer_watch_publisher(EventConsumer *consumer,
                                        EventPublisherLostCallback callback, void *user_data);

void subscribe_expression_free(SubscribeExpression *expression);

// Ends every subscription and publisher watch of the consumer, waits for a
// callback in progress and releases the connection and the thread.
void event_consumer_free(EventConsumer *consumer);

// Events.

Event *event_new(void);

// Set key to value, replacing an earlier value.
uint32_t event_set_value(Event *event, const char *key, const char *value);

// The value of key, owned by the event, or NULL when the key is absent.
const char *event_get_value(const Event *event, const char *key);

void event_free(Event *event);

// Producer side, for the trusted publisher and for tools and tests.

// Connects to the event bus and becomes the owner of "com.quelt.EventBus1".
// NULL, with error set, when the bus cannot be reached or the name is
// owned by another connection.
EventPublisher *event_publisher_new(GError **error);

// Broadcasts the event and waits until it has left for the bus.
uint32_t event_publisher_publish(EventPublisher *publisher, const Event *event, GError **error);

// Gives up the name and the connection.
void event_publisher_free(EventPublisher *publisher);

// The publisher's connection to the event bus. It belongs to the publisher
// and lives until event_publisher_free; NULL for NULL.
GDBusConnection *event_publisher_get_connection(EventPublisher *publisher);

#ifdef __cplusplus
}
#endif
