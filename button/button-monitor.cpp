#include "button-monitor.h"

#include "buzzer-request.h"
#include "glib-ptr.h"
#include "hallkeeper-log.h"
#include "shutdown-sequence.h"
#include "system-bus.h"

EventConsumer *event_consumer = nullptr;
std::atomic<guint> button_timer_id{0};
GMutex button_timer_mutex;

namespace
{

constexpr const char *kConsumerName = "HallKeeper";
constexpr const char *kButtonKey = "button";
constexpr const char *kButtonId = "1";
constexpr const char *kPressedKey = "pressed";
constexpr const char *kPressedValue = "1";

// Removes the pending timer, if any. Called with button_timer_mutex held.
void remove_pending_timer()
{
    guint id = button_timer_id.load();
    if (id != 0) {
        g_source_remove(id);
        button_timer_id.store(0);
    }
}

// Whether the pending timer is due: its 2000 ms have passed, and only a
// main loop held up elsewhere (a long press's requests on a busy bus) has
// not run it yet. Called with button_timer_mutex held.
bool pending_timer_due()
{
    guint id = button_timer_id.load();
    GSource *timer = id != 0 ? g_main_context_find_source_by_id(nullptr, id) : nullptr;
    return timer && g_source_get_ready_time(timer) != -1 &&
           g_source_get_ready_time(timer) <= g_get_monotonic_time();
}

} // namespace

bool subscribe_button_events()
{
    event_consumer = event_consumer_new(kConsumerName);
    // The daemon's stop ends the connecting too, however long the buses
    // hold it up.
    event_consumer_set_cancellable(event_consumer, hk::stop_cancellable());

    SubscribeExpression *expression = subscribe_expression_new();
    if (expression && subscribe_expression_add_key_value(expression, kButtonKey, kButtonId) &&
        subscribe_expression_add_key(expression, kPressedKey) &&
        event_consumer_watch_publisher(event_consumer, publisher_lost_cb, nullptr) &&
        event_consumer_subscribe(event_consumer, expression, button_event_cb, nullptr)) {
        subscribe_expression_free(expression);
        return true;
    }

    // A stop that came while the consumer was connecting is no failure.
    if (hk::stop_began_at() == 0)
        g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed to create subscription expression");
    if (expression)
        subscribe_expression_free(expression);
    return false;
}

void release_button_events()
{
    {
        hk::MutexGuard guard(button_timer_mutex);
        remove_pending_timer();
    }
    event_consumer_free(event_consumer);
    event_consumer = nullptr;
    // No release comes any more. The requests still queued are not made:
    // the stop ends within seconds, whatever the system bus does.
    hk::end_alarm_requests();
}

void button_event_cb(Event *event, void *)
{
    if (g_strcmp0(event_get_value(event, kPressedKey), kPressedValue) == 0) {
        hk::MutexGuard guard(button_timer_mutex);
        if (button_timer_id.load() != 0) {
            g_log(nullptr, G_LOG_LEVEL_WARNING, "%sTimer already running for button press",
                  hk::log_prefix);
        } else {
            button_timer_id.store(g_timeout_add(long_press_delay_ms, long_press_cb, nullptr));
        }
    } else if (button_timer_id.load(std::memory_order_relaxed) != 0) {
        // A hold is long once its 2000 ms have passed, whether or not the
        // main loop has come round to the timer: a due timer stays and
        // fires, and so does one that fired since the first look. Only a
        // release that ends the press before then is a short press.
        bool short_press = false;
        {
            hk::MutexGuard guard(button_timer_mutex);
            if (button_timer_id.load() != 0 && !pending_timer_due()) {
                remove_pending_timer();
                short_press = true;
            }
        }
        // The request goes out on a thread of its own, so that however
        // long the system bus holds it, the next press is timed from its
        // own arrival.
        if (short_press)
            hk::queue_alarm_off();
    }
    event_free(event);
}

gboolean long_press_cb(gpointer)
{
    // Clears the record only while it still names this timer: a release
    // and a new press may have come in since this dispatch began, and the
    // new press's timer must stay known so that its release cancels it.
    GSource *self = g_main_current_source();
    guint own_id = self ? g_source_get_id(self) : 0;
    // The hold reached its 2000 ms when the timer fell due, also when a
    // busy main loop runs it late.
    const gint64 now = g_get_monotonic_time();
    const gint64 due = self ? g_source_get_ready_time(self) : -1;
    const gint64 reached_at = due >= 0 && due <= now ? due : now;
    {
        hk::MutexGuard guard(button_timer_mutex);
        if (button_timer_id.load() == own_id)
            button_timer_id.store(0);
    }
    run_shutdown_sequence(reached_at);
    return G_SOURCE_REMOVE;
}

void publisher_lost_cb(void *)
{
    // A press whose publisher has gone can never be released: its timer
    // would power the device off although nobody held the button.
    bool dropped = false;
    {
        hk::MutexGuard guard(button_timer_mutex);
        dropped = button_timer_id.load() != 0;
        remove_pending_timer();
    }
    if (dropped)
        g_log(nullptr, G_LOG_LEVEL_INFO,
              "%sButton event publisher lost while the button was down; the press is dropped",
              hk::log_prefix);
}
