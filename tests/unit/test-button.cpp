// The button monitor and the shutdown sequence, driven through their
// callbacks against fake device services on a private bus.
#include "button-monitor.h"
#include "buzzer-request.h"
#include "shutdown-sequence.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

using hk::test::FakeDevice;
using hk::test::LogCapture;
using hk::test::run_for;
using hk::test::run_until;

constexpr GLogLevelFlags kFailureLevel = static_cast<GLogLevelFlags>(256);

// Delivers an event to the callback, as the event library would; the
// callback takes it over.
void deliver(std::initializer_list<std::pair<const char *, const char *>> values)
{
    Event *event = event_new();
    for (const auto &[key, value] : values)
        event_set_value(event, key, value);
    button_event_cb(event, nullptr);
}

void press()
{
    deliver({{"button", "1"}, {"pressed", "1"}});
}

// A release, and the alarm-off request it asks for made.
void release()
{
    deliver({{"button", "1"}, {"pressed", "0"}});
    hk::wait_for_alarm_requests();
}

bool timer_pending()
{
    return button_timer_id.load() != 0;
}

// Delivers an event from a thread of its own while the test holds
// button_timer_mutex, runs while_held once the event's handling waits for
// the mutex, and tells whether it waited. GLib's GMutex on Linux is a futex
// word that holds 2 while a thread waits for it.
bool waits_for_the_timer_mutex(void (*deliver)(), const std::function<void()> &while_held)
{
    struct Run {
        void (*deliver)();
        std::atomic<bool> done{false};
    } run;
    run.deliver = deliver;
    auto *word = reinterpret_cast<gint *>(&button_timer_mutex.i[0]);
    bool waited = false;
    g_mutex_lock(&button_timer_mutex);
    GThread *thread = g_thread_new(
        "event",
        [](gpointer data) -> gpointer {
            auto *run = static_cast<Run *>(data);
            run->deliver();
            run->done.store(true);
            return nullptr;
        },
        &run);
    gint64 deadline = g_get_monotonic_time() + gint64(10) * G_USEC_PER_SEC;
    while (!run.done.load() && g_get_monotonic_time() < deadline) {
        if (g_atomic_int_get(word) == 2) {
            waited = true;
            while_held();
            break;
        }
        g_usleep(500);
    }
    g_mutex_unlock(&button_timer_mutex);
    g_thread_join(thread);
    return waited;
}

class ButtonTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        release_button_events();
        // A queued power-off request must not run into the next test.
        if (!device_.calls("Beep").empty())
            run_until([this] { return power_offs() >= beeps(); }, 3000);
    }

    size_t count(const char *method) const { return device_.calls(method).size(); }
    size_t beeps() const { return count("Beep"); }
    size_t power_offs() const { return count("PowerOff"); }

    bool wait_for(const char *method, size_t n, int timeout_ms)
    {
        return run_until([&] { return count(method) >= n; }, timeout_ms);
    }

    std::vector<LogCapture::Entry> logs() const { return log_.entries(); }

    FakeDevice device_;
    LogCapture log_;
};

TEST_F(ButtonTest, ShortPressSilencesTheAlarm)
{
    press();
    ASSERT_TRUE(timer_pending());
    guint id = button_timer_id.load();
    run_for(300);
    release();
    EXPECT_FALSE(timer_pending());
    EXPECT_EQ(nullptr, g_main_context_find_source_by_id(nullptr, id));
    ASSERT_EQ(1u, count("SetAlarm"));
    EXPECT_EQ("(false,)", device_.calls("SetAlarm")[0].args);
    run_for(2300);
    EXPECT_EQ(std::vector<std::string>{"SetAlarm"}, device_.methods());
    EXPECT_TRUE(logs().empty());
}

// Only "1" means pressed; anything else, or no value at all, is a release.
// Which button it was is the subscription's business, not the callback's.
TEST_F(ButtonTest, PressedValueAloneTellsPressFromRelease)
{
    const std::string long_value(100000, '1');
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> values;
        bool is_press;
    };
    const Case cases[] = {
        {"pressed 0", {{"button", "1"}, {"pressed", "0"}}, false},
        {"pressed empty", {{"button", "1"}, {"pressed", ""}}, false},
        {"pressed missing", {{"button", "1"}}, false},
        {"pressed yes", {{"button", "1"}, {"pressed", "yes"}}, false},
        {"pressed 11", {{"button", "1"}, {"pressed", "11"}}, false},
        {"pressed ' 1'", {{"button", "1"}, {"pressed", " 1"}}, false},
        {"pressed very long", {{"button", "1"}, {"pressed", long_value.c_str()}}, false},
        {"empty event", {}, false},
        {"press of another button", {{"button", "7"}, {"pressed", "1"}}, true},
        {"press with extra keys", {{"pressed", "1"}, {"x", "y"}}, true},
    };
    for (const Case &c : cases) {
        device_.clear();
        press();
        ASSERT_TRUE(timer_pending()) << c.name;
        Event *event = event_new();
        for (const auto &[key, value] : c.values)
            event_set_value(event, key, value);
        button_event_cb(event, nullptr);
        hk::wait_for_alarm_requests();
        EXPECT_EQ(c.is_press, timer_pending()) << c.name;
        EXPECT_EQ(c.is_press ? 0u : 1u, count("SetAlarm")) << c.name;
        release_button_events();
    }
    // The presses among them were second presses.
    for (const LogCapture::Entry &entry : logs()) {
        EXPECT_EQ(G_LOG_LEVEL_WARNING, entry.level);
        EXPECT_EQ("Timer already running for button press", entry.message);
    }
    EXPECT_EQ(2u, logs().size());
}

// The timer's length is pinned through its ready time, not by the clock.
TEST_F(ButtonTest, LongPressTimerIsExactly2000Ms)
{
    gint64 before = g_get_monotonic_time();
    press();
    gint64 after = g_get_monotonic_time();
    GSource *timer = g_main_context_find_source_by_id(nullptr, button_timer_id.load());
    ASSERT_NE(nullptr, timer);
    gint64 ready = g_source_get_ready_time(timer);
    EXPECT_GE(ready, before + 2000 * G_TIME_SPAN_MILLISECOND);
    EXPECT_LE(ready, after + 2000 * G_TIME_SPAN_MILLISECOND);
}

// A press arms its timer under the mutex.
TEST_F(ButtonTest, PressTakesTheTimerMutex)
{
    EXPECT_TRUE(waits_for_the_timer_mutex(press, [] { EXPECT_FALSE(timer_pending()); }));
    EXPECT_TRUE(timer_pending());
}

// The timer fires between a release's first look and its lock: the release
// finds nothing left to remove. The hold was long, and one hold has one
// outcome: the release asks for nothing.
TEST_F(ButtonTest, ReleaseAsTheTimerFiresAsksForNothing)
{
    press();
    guint id = button_timer_id.load();
    ASSERT_NE(0u, id);
    EXPECT_TRUE(waits_for_the_timer_mutex(release, [id] {
        // What the timer's dispatch does under the lock.
        g_source_remove(id);
        button_timer_id.store(0);
    }));
    EXPECT_FALSE(timer_pending());
    EXPECT_EQ(0u, count("SetAlarm"));
}

// The main loop is held up past the 2000 ms (a long press's requests on a
// busy bus do that): the release that comes before it runs the timer finds
// the timer due, and the hold is still a long press, with no alarm-off.
TEST_F(ButtonTest, ReleaseAfterTheDelayKeepsADueTimer)
{
    press();
    guint id = button_timer_id.load();
    g_usleep((long_press_delay_ms + 100) * G_TIME_SPAN_MILLISECOND);
    release();
    EXPECT_EQ(id, button_timer_id.load());
    ASSERT_TRUE(wait_for("PowerOff", 1, 3000)) << "the due timer was removed";
    EXPECT_EQ(1u, beeps());
    EXPECT_EQ(0u, count("SetAlarm")) << "a long press also silenced the alarm";
    // Before the 2000 ms, the release still ends the press.
    device_.clear();
    press();
    g_usleep((long_press_delay_ms - 300) * G_TIME_SPAN_MILLISECOND);
    release();
    EXPECT_FALSE(timer_pending());
    run_for(600);
    EXPECT_EQ(std::vector<std::string>{"SetAlarm"}, device_.methods());
}

TEST_F(ButtonTest, ReleaseWithoutPressDoesNothing)
{
    release();
    release();
    run_for(100);
    EXPECT_FALSE(timer_pending());
    EXPECT_TRUE(device_.calls().empty());
    EXPECT_TRUE(logs().empty());
}

TEST_F(ButtonTest, LongPressRunsTheSequenceOnceAndTheReleaseIsQuiet)
{
    for (int round = 0; round < 2; round++) {
        device_.clear();
        gint64 pressed_at = g_get_monotonic_time();
        press();
        ASSERT_TRUE(wait_for("PowerOff", 1, 5000)) << "round " << round;
        EXPECT_EQ((std::vector<std::string>{"Beep", "SetState", "PowerOff"}), device_.methods());
        EXPECT_EQ("('LED_STATE_BOOTING',)", device_.calls("SetState")[0].args);
        gint64 held_ms = (device_.calls("Beep")[0].time - pressed_at) / 1000;
        EXPECT_GE(held_ms, 2000);
        EXPECT_LT(held_ms, 3000);
        EXPECT_FALSE(timer_pending());
        release();
        run_for(100);
        EXPECT_EQ(0u, count("SetAlarm"));
    }
    EXPECT_TRUE(logs().empty());
}

TEST_F(ButtonTest, SecondPressWarnsAndKeepsTheFirstTimer)
{
    gint64 first_press = g_get_monotonic_time();
    press();
    guint id = button_timer_id.load();
    run_for(1000);
    press();
    EXPECT_EQ(id, button_timer_id.load());
    ASSERT_EQ(1u, logs().size());
    EXPECT_EQ(G_LOG_LEVEL_WARNING, logs()[0].level);
    EXPECT_EQ("Timer already running for button press", logs()[0].message);

    ASSERT_TRUE(wait_for("Beep", 1, 4000));
    gint64 held_ms = (device_.calls("Beep")[0].time - first_press) / 1000;
    EXPECT_GE(held_ms, 2000);
    EXPECT_LT(held_ms, 2900) << "the second press restarted the timer";
    ASSERT_TRUE(wait_for("PowerOff", 1, 3000));
    EXPECT_EQ(1u, beeps());
}

// A timer whose dispatch began before a release and a new press must not
// clear the record of the new press's timer: that release would then find
// nothing to cancel and the short press would power the device off.
TEST_F(ButtonTest, OverlappedTimerDispatchKeepsTheNewerTimer)
{
    press();
    guint newer = button_timer_id.load();
    ASSERT_NE(0u, newer);
    // The earlier press's timer, dispatched now.
    g_timeout_add(0, long_press_cb, nullptr);
    ASSERT_TRUE(wait_for("Beep", 1, 1000));
    EXPECT_EQ(newer, button_timer_id.load());
    ASSERT_TRUE(wait_for("PowerOff", 1, 3000));

    release();
    EXPECT_FALSE(timer_pending());
    EXPECT_EQ(1u, count("SetAlarm"));
    run_for(2300);
    EXPECT_EQ(1u, beeps()) << "the short press ran the sequence";
}

TEST_F(ButtonTest, TearDownRemovesThePendingTimer)
{
    press();
    guint id = button_timer_id.load();
    release_button_events();
    EXPECT_FALSE(timer_pending());
    EXPECT_EQ(nullptr, g_main_context_find_source_by_id(nullptr, id));
    run_for(2300);
    EXPECT_TRUE(device_.calls().empty());
}

// Events arrive on the event library's thread while the main loop runs the
// timers: every release cancels its press.
TEST_F(ButtonTest, EventsFromAnotherThread)
{
    constexpr int kPresses = 200;
    std::atomic<bool> done{false};
    GThread *thread = g_thread_new(
        "events",
        [](gpointer data) -> gpointer {
            for (int i = 0; i < kPresses; i++) {
                press();
                g_usleep(200);
                release();
            }
            static_cast<std::atomic<bool> *>(data)->store(true);
            return nullptr;
        },
        &done);
    EXPECT_TRUE(run_until([&] { return done.load(); }, 60000));
    g_thread_join(thread);
    EXPECT_FALSE(timer_pending());
    EXPECT_EQ(size_t(kPresses), count("SetAlarm"));
    run_for(2300);
    EXPECT_EQ(0u, beeps());
    EXPECT_TRUE(logs().empty());
}

using hk::test::NameOwner;

const std::map<std::string, std::string> kPress = {{"button", "1"}, {"pressed", "1"}};
const std::map<std::string, std::string> kRelease = {{"button", "1"}, {"pressed", "0"}};
const char *const kPressDropped =
    "Button event publisher lost while the button was down; the press is dropped";

// The real consumer on the bus, subscribed while nobody owns the name.
class ButtonOnTheBusTest : public ButtonTest
{
  protected:
    void subscribe()
    {
        while (hk::test::event_bus_name_has_owner(watcher_.get()))
            g_usleep(1000);
        ASSERT_TRUE(subscribe_button_events());
        ASSERT_NE(nullptr, event_consumer);
    }

    // Presses from the publisher and waits for the timer to be armed.
    void press_from(NameOwner &publisher)
    {
        publisher.publish(kPress);
        ASSERT_TRUE(run_until(timer_pending, 5000)) << "the press did not arrive";
    }

    hk::GObjectPtr<GDBusConnection> watcher_ = hk::test::connect_system_bus();
};

// A publisher that goes away while the button is down can never send the
// release: the press ends there, with no shutdown sequence and no
// SetAlarm, and one line says so.
TEST_F(ButtonOnTheBusTest, PublisherLostDropsThePendingPress)
{
    struct Case {
        const char *name;
        std::unique_ptr<NameOwner> (*lose)(NameOwner &publisher);
    };
    const Case cases[] = {
        {"name released",
         [](NameOwner &publisher) {
             publisher.release_name();
             // Too late: it is no longer the publisher.
             publisher.publish(kRelease);
             return std::unique_ptr<NameOwner>();
         }},
        {"connection closed",
         [](NameOwner &publisher) {
             publisher.close();
             return std::unique_ptr<NameOwner>();
         }},
        {"taken over",
         [](NameOwner &) {
             return std::make_unique<NameOwner>(NameOwner::kReplaceExisting |
                                                NameOwner::kDoNotQueue);
         }},
    };
    size_t dropped = 0;
    for (const Case &c : cases) {
        subscribe();
        NameOwner publisher(NameOwner::kAllowReplacement | NameOwner::kDoNotQueue);
        press_from(publisher);
        guint id = button_timer_id.load();
        std::unique_ptr<NameOwner> next = c.lose(publisher);
        // The consumer's thread removes the timer and then writes the line:
        // the line is what marks the drop's end.
        ++dropped;
        ASSERT_TRUE(run_until([&] { return logs().size() >= dropped; }, 5000)) << c.name;
        EXPECT_FALSE(timer_pending()) << c.name;
        EXPECT_EQ(nullptr, g_main_context_find_source_by_id(nullptr, id)) << c.name;
        ASSERT_EQ(dropped, logs().size()) << c.name;
        EXPECT_EQ(G_LOG_LEVEL_INFO, logs().back().level) << c.name;
        EXPECT_EQ(kPressDropped, logs().back().message) << c.name;
        if (next) {
            // The new owner's release finds nothing to end.
            next->publish(kRelease);
            next->close();
        }
        release_button_events();
        EXPECT_TRUE(device_.calls().empty()) << c.name;
    }
    // Past the time the timers would have fired.
    run_for(2100);
    EXPECT_TRUE(device_.calls().empty());
    EXPECT_EQ(dropped, logs().size());
}

// A publisher that keeps the name is heard as before, whoever else asks
// for the name, and losing it with no press pending says nothing.
TEST_F(ButtonOnTheBusTest, LivePublisherPressesAreUnchanged)
{
    subscribe();
    NameOwner publisher;
    press_from(publisher);
    NameOwner queued(0, 2);
    hk::GObjectPtr<GDBusConnection> refused = hk::test::connect_system_bus();
    EXPECT_EQ(3u, hk::test::request_event_bus_name(refused.get(), NameOwner::kDoNotQueue));
    publisher.publish(kRelease);
    ASSERT_TRUE(wait_for("SetAlarm", 1, 5000));
    EXPECT_FALSE(timer_pending());

    gint64 pressed_at = g_get_monotonic_time();
    press_from(publisher);
    ASSERT_TRUE(wait_for("PowerOff", 1, 5000));
    gint64 held_ms = (device_.calls("Beep")[0].time - pressed_at) / 1000;
    EXPECT_GE(held_ms, 2000);
    publisher.publish(kRelease);
    // The publisher goes after the long press; the queued connection takes
    // the name over and its short press silences the alarm.
    publisher.close();
    press_from(queued);
    queued.publish(kRelease);
    ASSERT_TRUE(wait_for("SetAlarm", 2, 5000));
    EXPECT_EQ((std::vector<std::string>{"SetAlarm", "Beep", "SetState", "PowerOff", "SetAlarm"}),
              device_.methods());
    EXPECT_TRUE(logs().empty());
}

// A release's alarm-off request that the system bus holds up does not hold
// up the events after it: the next press is timed from its own arrival and
// powers the device off after 2000 ms, the short press after it asks for
// its own request, and each request held reaches the buzzer once.
TEST_F(ButtonOnTheBusTest, HeldAlarmRequestDelaysNoLaterPress)
{
    device_.set_reply("SetAlarm", FakeDevice::Reply::Held);
    subscribe();
    NameOwner publisher;
    press_from(publisher);
    publisher.publish(kRelease);
    ASSERT_TRUE(wait_for("SetAlarm", 1, 5000));
    ASSERT_TRUE(run_until([] { return !timer_pending(); }, 5000));

    gint64 pressed_at = g_get_monotonic_time();
    press_from(publisher);
    ASSERT_TRUE(wait_for("PowerOff", 1, 5000)) << "the long press waited behind the request";
    EXPECT_GE((device_.calls("Beep")[0].time - pressed_at) / 1000, 2000);
    publisher.publish(kRelease);
    press_from(publisher);
    publisher.publish(kRelease);
    ASSERT_TRUE(run_until([] { return !timer_pending(); }, 5000));
    device_.answer_held();
    ASSERT_TRUE(wait_for("SetAlarm", 2, 5000));
    device_.answer_held();
    release_button_events();
    EXPECT_EQ((std::vector<std::string>{"SetAlarm", "Beep", "SetState", "PowerOff", "SetAlarm"}),
              device_.methods());
    EXPECT_TRUE(logs().empty());
}

TEST_F(ButtonTest, PowerOffComesFromALaterDispatch)
{
    run_shutdown_sequence();
    // The feedback calls are synchronous; the request is only queued.
    EXPECT_EQ((std::vector<std::string>{"Beep", "SetState"}), device_.methods());
    ASSERT_TRUE(wait_for("PowerOff", 1, 2000));
    EXPECT_EQ((std::vector<std::string>{"Beep", "SetState", "PowerOff"}), device_.methods());
}

// No failure of one step stops the next; only the power-off failure goes
// to the GLib log, at the failure level.
TEST_F(ButtonTest, SequenceGoesOnThroughFailures)
{
    struct Case {
        const char *failing;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"Beep", {}},
        {"SetState", {}},
        {"PowerOff",
         {"Failed to perform power off. Message: GDBus.Error:com.quelt.Error.Failed: "
          "PowerOff is out of order"}},
    };
    for (const Case &c : cases) {
        LogCapture log;
        device_.clear();
        device_.set_reply(c.failing, FakeDevice::Reply::Error);
        run_shutdown_sequence();
        ASSERT_TRUE(wait_for("PowerOff", 1, 2000)) << c.failing;
        run_for(50);
        EXPECT_EQ((std::vector<std::string>{"Beep", "SetState", "PowerOff"}), device_.methods())
            << c.failing;
        std::vector<std::string> messages;
        for (const LogCapture::Entry &entry : log.entries()) {
            EXPECT_EQ(kFailureLevel, entry.level);
            messages.push_back(entry.message);
        }
        EXPECT_EQ(c.log, messages) << c.failing;
        device_.set_reply(c.failing, FakeDevice::Reply::Ok);
    }
}

TEST_F(ButtonTest, SilencingFailureIsDropped)
{
    device_.set_reply("SetAlarm", FakeDevice::Reply::Error);
    press();
    release();
    EXPECT_EQ(1u, count("SetAlarm"));
    EXPECT_FALSE(timer_pending());
    EXPECT_TRUE(logs().empty());
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    hk::test::PrivateSystemBus bus;
    return RUN_ALL_TESTS();
}
