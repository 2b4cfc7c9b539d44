// The kept system-bus connection: one connection from the start, or from
// the first request that gets it, to the stop; the bus going away calls
// the closed function and raises no SIGTERM of its own.
#include "buzzer-request.h"
#include "system-bus.h"
#include "test-support.h"

#include <glib-unix.h>
#include <gtest/gtest.h>

#include <memory>
#include <signal.h>
#include <string>

namespace
{

using hk::test::PrivateSystemBus;
using hk::test::run_for;
using hk::test::run_until;

int closed_calls = 0;
void count_closed()
{
    closed_calls++;
}

// The unique name of the shared connection as a request would have it now;
// the reference taken here is given back at once. What earlier requests
// left on the main context (their proxies' last references) runs first.
std::string shared_unique_name()
{
    run_for(100);
    hk::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    return bus ? g_dbus_connection_get_unique_name(bus.get()) : "";
}

class SystemBusTest : public ::testing::Test
{
  protected:
    void SetUp() override { closed_calls = 0; }
    void TearDown() override
    {
        hk::system_bus_release();
        // What the released connection left on the main context.
        run_for(50);
    }
};

TEST_F(SystemBusTest, KeptFromTheStartForEveryRequest)
{
    auto bus = std::make_unique<PrivateSystemBus>();
    hk::system_bus_keep_at_start(count_closed);
    std::string at_start = shared_unique_name();
    ASSERT_FALSE(at_start.empty());
    for (int i = 0; i < 3; i++) {
        hk::buzzer_set_alarm(false);
        EXPECT_EQ(at_start, shared_unique_name()) << "request " << i;
    }
}

TEST_F(SystemBusTest, FirstRequestKeepsItWhenTheStartHadNone)
{
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/hallkeeper-test-bus", TRUE);
    hk::system_bus_keep_at_start(count_closed);
    auto bus = std::make_unique<PrivateSystemBus>();
    hk::buzzer_beep();
    std::string first = shared_unique_name();
    ASSERT_FALSE(first.empty());
    hk::buzzer_beep();
    EXPECT_EQ(first, shared_unique_name());
}

TEST_F(SystemBusTest, ReleaseDropsTheConnection)
{
    auto bus = std::make_unique<PrivateSystemBus>();
    hk::system_bus_keep_at_start(count_closed);
    GDBusConnection *kept = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(nullptr, kept);
    g_object_add_weak_pointer(G_OBJECT(kept), reinterpret_cast<gpointer *>(&kept));
    g_object_unref(kept);
    EXPECT_NE(nullptr, kept) << "kept between requests";
    hk::system_bus_release();
    EXPECT_EQ(nullptr, kept) << "still held after the release";
    if (kept)
        g_object_remove_weak_pointer(G_OBJECT(kept), reinterpret_cast<gpointer *>(&kept));
}

// The event consumer's connection raises its own SIGTERM when the bus goes;
// a second one from this connection could come after the first one's
// source has gone, and end the daemon without its stop line.
TEST_F(SystemBusTest, BusGoingAwayCallsClosedAndRaisesNoSignal)
{
    auto bus = std::make_unique<PrivateSystemBus>();
    hk::system_bus_keep_at_start(count_closed);
    ASSERT_FALSE(shared_unique_name().empty());
    int sigterms = 0;
    guint watch = g_unix_signal_add(
        SIGTERM,
        [](gpointer data) {
            ++*static_cast<int *>(data);
            return gboolean(G_SOURCE_CONTINUE);
        },
        &sigterms);
    bus.reset();
    EXPECT_TRUE(run_until([] { return closed_calls > 0; }, 5000));
    run_for(300);
    EXPECT_EQ(0, sigterms);
    g_source_remove(watch);
}

} // namespace

// Each test starts the buses it needs.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
