// Without a system bus: the subscription fails with its warning, the
// buzzer requests are dropped, the LED step and the power-off request fail
// as logged failures, and nothing crashes or blocks.
#include "button-monitor.h"
#include "event.h"
#include "shutdown-sequence.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using hk::test::LogCapture;
using hk::test::run_until;

TEST(NoBus, SubscriptionFailsWithItsWarningAndTearsDownCleanly)
{
    LogCapture log;
    EXPECT_FALSE(subscribe_button_events());
    // The consumer outlives the failed subscribe, so release_button_events still has to run after
    // a false return; it frees the caller from that state by setting the pointer back to null.
    EXPECT_NE(nullptr, event_consumer) << "the consumer is kept until tear-down";
    ASSERT_EQ(1u, log.entries().size());
    EXPECT_EQ(G_LOG_LEVEL_WARNING, log.entries()[0].level);
    EXPECT_EQ("Failed to create subscription expression", log.entries()[0].message);
    release_button_events();
    EXPECT_EQ(nullptr, event_consumer);
}

TEST(NoBus, EventLibraryReportsTheBus)
{
    EventConsumer *consumer = event_consumer_new("NoBus");
    ASSERT_NE(nullptr, consumer);
    SubscribeExpression *expression = subscribe_expression_new();
    auto callback = [](Event *event, void *) { event_free(event); };
    // An id of 0 marks the failed subscription; the consumer itself was created without a bus.
    EXPECT_EQ(0u, event_consumer_subscribe(consumer, expression, callback, nullptr));
    subscribe_expression_free(expression);
    event_consumer_free(consumer);

    hk::ErrorHolder error;
    EXPECT_EQ(nullptr, event_publisher_new(error.out()));
    EXPECT_TRUE(error);
}

TEST(NoBus, ShortPressIsQuiet)
{
    LogCapture log;
    // A "pressed" value of "1" followed at once by "0" is a short press, so the timer id must be 0
    // again and nothing may be logged.
    Event *press = event_new();
    event_set_value(press, "pressed", "1");
    button_event_cb(press, nullptr);
    Event *release = event_new();
    event_set_value(release, "pressed", "0");
    button_event_cb(release, nullptr);
    EXPECT_EQ(0u, button_timer_id.load());
    EXPECT_TRUE(log.entries().empty());
}

TEST(NoBus, PowerOffFailureIsLoggedAtTheFailureLevel)
{
    LogCapture log;
    run_shutdown_sequence();
    EXPECT_TRUE(log.entries().empty()) << "the request is made from a later dispatch";
    // run_until iterates the default main context, which gives the deferred request its turn; 2000
    // ms is the upper limit, not a fixed wait.
    ASSERT_TRUE(run_until([&] { return !log.entries().empty(); }, 2000));
    ASSERT_EQ(1u, log.entries().size());
    // 256 is 1 << 8, the first bit above GLib's built-in levels, and it passes LogCapture's mask
    // unchanged.
    EXPECT_EQ(256, log.entries()[0].level);
    const std::string prefix = "Failed to perform power off. Message: ";
    EXPECT_EQ(prefix, log.entries()[0].message.substr(0, prefix.size()));
    EXPECT_GT(log.entries()[0].message.size(), prefix.size()) << "the connection error's text";
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Both addresses name missing sockets and overwrite inherited values, so connecting fails
    // instead of reaching the host's bus. They must be set before the first test connects.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/hallkeeper-test-bus", TRUE);
    g_setenv("HALLKEEPER_EVENT_BUS_ADDRESS", "unix:path=/nonexistent/hallkeeper-event-bus", TRUE);
    return RUN_ALL_TESTS();
}
