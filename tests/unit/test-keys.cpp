// hallkeeper-keys, the key-device publisher, on a private bus with a real
// publisher and a real consumer: the key's core (what it publishes for
// each thing the device reports), its key names, becoming the publisher,
// logind's power-key lock against a fake logind, and - where the machine
// has /dev/uinput - the whole path from a kernel input device, through
// removal, replug and dropped events. The uinput tests (Uinput*) skip
// without /dev/uinput; replug also needs udev running. tools/vm-test runs
// them on its booted arm64 system, where none may skip.
#include "event-ptr.h"
#include "event.h"
#include "input-ptr.h"
#include "key-bridge.h"
#include "key-watch.h"
#include "keys-service.h"
#include "logind-lock.h"
#include "test-support.h"

#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <libevdev/libevdev-uinput.h>
#include <linux/input.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

using hk::test::LogCapture;
using hk::test::run_until;

// What a consumer got: "b1 p1" (button 1 pressed), "b1 p0", or a marker's
// name.
class Received
{
  public:
    // The lock is ready before the subscription is made, because callback can run on the
    // consumer's thread from then on, even before the constructor has returned. An expression
    // without terms matches any event, so markers and button events both arrive here.
    Received()
    {
        g_mutex_init(&lock_);
        consumer_.reset(event_consumer_new("KeysTest"));
        hk::ExpressionPtr everything(subscribe_expression_new());
        EXPECT_NE(0u, event_consumer_subscribe(consumer_.get(), everything.get(), callback, this));
    }
    // The consumer goes first: freeing it waits for a callback in progress and lets none start
    // afterwards, so nothing can still take lock_ or append to events_ when the mutex is cleared.
    ~Received()
    {
        consumer_.reset();
        g_mutex_clear(&lock_);
    }
    Received(const Received &) = delete;
    Received &operator=(const Received &) = delete;

    // Gives a copy made under the lock, since the consumer's thread may append while the test
    // compares. Nothing is removed, so repeated calls show a growing list until until_marker
    // empties it.
    std::vector<std::string> events()
    {
        hk::MutexGuard guard(lock_);
        return events_;
    }

    // Everything published before the marker has come once the marker has.
    std::vector<std::string> until_marker(EventPublisher *publisher, const std::string &name)
    {
        hk::EventPtr marker(event_new());
        event_set_value(marker.get(), "marker", name.c_str());
        hk::ErrorHolder error;
        EXPECT_NE(0u, event_publisher_publish(publisher, marker.get(), error.out()))
            << error.message();
        // The lock is taken afresh for each check and let go between them; held for the whole
        // wait, it would block callback and the marker could never be recorded.
        bool seen = run_until(
            [&] {
                hk::MutexGuard guard(lock_);
                return !events_.empty() && events_.back() == "marker " + name;
            },
            10000);
        EXPECT_TRUE(seen) << "marker " << name;
        hk::MutexGuard guard(lock_);
        // The marker itself is left out of the result. If it never came, the whole list is
        // returned, so the caller's comparison still prints what did arrive.
        std::vector<std::string> before(events_.begin(), events_.end() - (seen ? 1 : 0));
        // Emptying the list lets one test go through many cases with the same consumer: what one
        // case published cannot show up in the next one's result.
        events_.clear();
        return before;
    }

    // Waits, running the default main context, until count events have come.
    bool wait_for(size_t count, int timeout_ms)
    {
        // True means at least count events, so an extra one goes unnoticed here. A test that must
        // rule out extras has to wait longer and compare the list itself.
        return run_until(
            [&] {
                hk::MutexGuard guard(lock_);
                return events_.size() >= count;
            },
            timeout_ms);
    }

  private:
    // Runs on the consumer's thread and owns the event, so it turns the values into text first and
    // then frees it. A missing key shows as a question mark: an event with button 1 and no pressed
    // key becomes "b1 p?". The lock is held just for the append.
    static void callback(Event *event, void *user_data)
    {
        auto *self = static_cast<Received *>(user_data);
        std::string text;
        if (const char *marker = event_get_value(event, "marker")) {
            text = std::string("marker ") + marker;
        } else {
            const char *button = event_get_value(event, "button");
            const char *pressed = event_get_value(event, "pressed");
            text = std::string("b") + (button ? button : "?") + " p" + (pressed ? pressed : "?");
        }
        event_free(event);
        hk::MutexGuard guard(self->lock_);
        self->events_.push_back(text);
    }

    GMutex lock_;
    std::vector<std::string> events_;
    hk::ConsumerPtr consumer_;
};

// received_ is built with the fixture, before SetUp makes the publisher, so the consumer is
// already subscribed when the name gets its owner, and it must pick that owner up. In destruction
// the order is reversed: received_ is declared last and goes before publisher_.
class KeysTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        hk::ErrorHolder error;
        publisher_.reset(event_publisher_new(error.out()));
        ASSERT_TRUE(publisher_) << error.message();
    }

    hk::PublisherPtr publisher_;
    Received received_;
};

// What the device reports, as the core is told it.
struct Step {
    // Input uses type, code and value as an input event has them. Resync uses value alone, as 1
    // for down and 0 for up, and Gone uses none of the three.
    enum Kind { Input, Gone, Resync } kind;
    unsigned int type = 0;
    unsigned int code = 0;
    int value = 0;
};

// The values are those of the kernel's key events: 1 for a press, 0 for a release and 2 for
// autorepeat.
Step key(unsigned int code, int value)
{
    return {Step::Input, EV_KEY, code, value};
}
Step power(int value)
{
    return key(KEY_POWER, value);
}
const Step kGone = {Step::Gone};
Step resync(bool down)
{
    return {Step::Resync, 0, 0, down ? 1 : 0};
}

// Each case has a new KeyBridge, so no held key carries over, while publisher and consumer are
// shared and the marker, named after the case, separates the results. For example power(1),
// power(2), power(2), power(0) must give just "b1 p1" and "b1 p0": the bridge publishes when the
// state differs from what it last published.
TEST_F(KeysTest, CorePublishesChangesOfTheKeyOnly)
{
    struct Case {
        const char *name;
        std::string button;
        std::vector<Step> steps;
        std::vector<std::string> published;
    };
    const std::vector<Case> cases = {
        {"down, up", "1", {power(1), power(0)}, {"b1 p1", "b1 p0"}},
        {"autorepeat publishes nothing",
         "1",
         {power(1), power(2), power(2), power(0)},
         {"b1 p1", "b1 p0"}},
        {"another key", "1", {key(KEY_A, 1), key(KEY_A, 2), key(KEY_A, 0)}, {}},
        {"another key while held",
         "1",
         {power(1), key(KEY_A, 1), key(KEY_A, 0), power(0)},
         {"b1 p1", "b1 p0"}},
        {"other event types with the key's code",
         "1",
         {{Step::Input, EV_SW, KEY_POWER, 1},
          {Step::Input, EV_MSC, KEY_POWER, 1},
          {Step::Input, EV_SYN, SYN_REPORT, 0}},
         {}},
        {"values that are no key state", "1", {power(3), power(-1)}, {}},
        {"a second down or up in a row",
         "1",
         {power(1), power(1), power(0), power(0)},
         {"b1 p1", "b1 p0"}},
        {"up never seen down", "1", {power(0)}, {}},
        {"device gone while down: released", "1", {power(1), kGone}, {"b1 p1", "b1 p0"}},
        {"device gone while up", "1", {power(1), power(0), kGone}, {"b1 p1", "b1 p0"}},
        {"device gone, nothing pressed", "1", {kGone}, {}},
        {"resync finds it down", "1", {resync(true)}, {"b1 p1"}},
        {"resync finds it up while held", "1", {power(1), resync(false)}, {"b1 p1", "b1 p0"}},
        {"resync agrees",
         "1",
         {power(1), resync(true), power(0), resync(false)},
         {"b1 p1", "b1 p0"}},
        {"another button id", "2", {power(1), power(0)}, {"b2 p1", "b2 p0"}},
    };
    for (const Case &c : cases) {
        KeyBridge bridge;
        bridge.code = KEY_POWER;
        bridge.button = c.button;
        bridge.publisher = publisher_.get();
        for (const Step &step : c.steps) {
            hk::ErrorHolder error;
            // The kind picks which of the bridge's three entry points is called. Each must report
            // success even when it publishes nothing: an ignored key, a repeat or a release of a
            // key that is up is not an error.
            bool ok = step.kind == Step::Input
                          ? key_bridge_input(bridge, step.type, step.code, step.value, error.out())
                      : step.kind == Step::Gone
                          ? key_bridge_release(bridge, error.out())
                          : key_bridge_resync(bridge, step.value != 0, error.out());
            EXPECT_TRUE(ok) << c.name << ": " << error.message();
        }
        EXPECT_EQ(c.published, received_.until_marker(publisher_.get(), c.name)) << c.name;
    }
}

// published_down must follow what was really published, not what the device said. A press that
// fails leaves it false and a release that fails leaves it true, so that a later call still sees a
// difference and publishes it.
TEST_F(KeysTest, CoreKeepsTheStateWhenPublishingFails)
{
    KeyBridge bridge;
    bridge.code = KEY_POWER;
    bridge.button = "1";
    hk::ErrorHolder error;
    // No publisher: the failure value of event_publisher_new.
    EXPECT_FALSE(key_bridge_input(bridge, EV_KEY, KEY_POWER, 1, error.out()));
    EXPECT_TRUE(error);
    EXPECT_FALSE(bridge.published_down);

    // Once published, a failed release leaves it down, to be released later.
    bridge.publisher = publisher_.get();
    // The holder still has the error of the failed call, and GLib expects an error location to be
    // empty when it is passed in again.
    error.clear();
    ASSERT_TRUE(key_bridge_input(bridge, EV_KEY, KEY_POWER, 1, error.out()));
    bridge.publisher = nullptr;
    EXPECT_FALSE(key_bridge_release(bridge, error.out()));
    EXPECT_TRUE(bridge.published_down);
    bridge.publisher = publisher_.get();
    error.clear();
    EXPECT_TRUE(key_bridge_release(bridge, error.out()));
    // Of the four calls two failed, and they must leave no trace on the bus: one press and one
    // release, neither missing nor doubled.
    EXPECT_EQ((std::vector<std::string>{"b1 p1", "b1 p0"}),
              received_.until_marker(publisher_.get(), "retry"));
}

// Names must match exactly, case included. Numbers may be decimal or hexadecimal, so 116 and 0x74
// (7 * 16 + 4) both give KEY_POWER. The upper end is KEY_MAX, 767: 768 is refused. A valid number
// without a name is called by its decimal value, as 0x2fe becomes "key 766". Trailing characters,
// a sign, empty text and a number too large to hold are refused.
TEST(KeysOptions, KeysByNameAndNumber)
{
    struct Case {
        const char *text;
        bool ok;
        unsigned int code;
        const char *name;
    };
    const Case cases[] = {
        {"KEY_POWER", true, KEY_POWER, "KEY_POWER"},
        {"BTN_0", true, BTN_0, "BTN_0"},
        {"KEY_PROG1", true, KEY_PROG1, "KEY_PROG1"},
        {"116", true, KEY_POWER, "KEY_POWER"},
        {"0x74", true, KEY_POWER, "KEY_POWER"},
        {"767", true, KEY_MAX, "KEY_MAX"},
        {"0x2fe", true, 0x2fe, "key 766"},
        {"768", false, 0, nullptr},
        {"KEY_NOPE", false, 0, nullptr},
        {"key_power", false, 0, nullptr},
        {"116x", false, 0, nullptr},
        {"-1", false, 0, nullptr},
        {"", false, 0, nullptr},
        {"99999999999999999999", false, 0, nullptr},
    };
    for (const Case &c : cases) {
        // A starting value that no accepted case expects, so a parse that reports success without
        // setting the code fails the comparison below.
        unsigned int code = 12345;
        std::string name;
        EXPECT_EQ(c.ok, keys_parse_key(c.text, code, name)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.code, code) << c.text;
            EXPECT_EQ(c.name, name) << c.text;
        }
    }
    unsigned int code = 0;
    std::string name;
    EXPECT_FALSE(keys_parse_key(nullptr, code, name));
}

std::vector<std::string> messages(const LogCapture &log, GLogLevelFlags at_least)
{
    std::vector<std::string> result;
    for (const auto &entry : log.entries()) {
        // GLib's levels grow less severe as their bits grow; 256 is the
        // failure level.
        auto level = static_cast<unsigned int>(entry.level);
        // With G_LOG_LEVEL_INFO (64) this keeps errors, criticals, warnings, messages and info,
        // and drops debug (128). With G_LOG_LEVEL_WARNING (16) messages (32) and info are dropped
        // too. Levels from 256 up are kept whatever the threshold, though their numbers are the
        // largest.
        if (level >= 256u || level <= static_cast<unsigned int>(at_least))
            result.push_back(entry.message);
    }
    return result;
}

// The first publisher takes the name, so keys_become_publisher must end with kExitNameOwned, leave
// its argument empty and log a single line. Once that publisher is freed the same call succeeds,
// which shows that the refusal came from the owner alone.
TEST(KeysPublisher, NameOwnedElsewhereIsACleanEndWithOneLine)
{
    hk::ErrorHolder error;
    hk::PublisherPtr platform(event_publisher_new(error.out()));
    ASSERT_TRUE(platform) << error.message();
    {
        LogCapture log;
        hk::PublisherPtr ours;
        EXPECT_EQ(kExitNameOwned, keys_become_publisher(ours));
        EXPECT_FALSE(ours);
        EXPECT_EQ(std::vector<std::string>{"Another publisher owns com.quelt.EventBus1; "
                                           "hallkeeper-keys is not needed here"},
                  messages(log, G_LOG_LEVEL_INFO));
    }
    platform.reset();
    hk::PublisherPtr ours;
    EXPECT_EQ(kExitOk, keys_become_publisher(ours));
    EXPECT_TRUE(ours);
}

TEST(KeysPublisher, NoBusIsAFailure)
{
    // Copied into a string because g_setenv may invalidate the pointer that g_getenv returned.
    std::string address = g_getenv("HALLKEEPER_EVENT_BUS_ADDRESS");
    g_setenv("HALLKEEPER_EVENT_BUS_ADDRESS", "unix:path=/nonexistent/event-bus", TRUE);
    LogCapture log;
    hk::PublisherPtr ours;
    EXPECT_EQ(kExitFailure, keys_become_publisher(ours));
    // Put back before the assertions, since a failed ASSERT leaves the test at once and later
    // tests in this process would then look for the bus at the nonexistent path.
    g_setenv("HALLKEEPER_EVENT_BUS_ADDRESS", address.c_str(), TRUE);
    auto lines = messages(log, G_LOG_LEVEL_INFO);
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(g_str_has_prefix(lines[0].c_str(), "Cannot publish on the event bus: "))
        << lines[0];
}

// logind's Inhibit on the private bus: records the call and answers with
// the write end of a pipe (as logind answers with a FIFO's), or refuses.
class FakeLogind
{
  public:
    // The object is registered before the name is requested, so whoever finds the name finds
    // Inhibit behind it. The thread is started last, when the fields that on_call uses are ready.
    // A failure in any step aborts the program through g_assert_no_error.
    explicit FakeLogind(bool refuse) : refuse_(refuse)
    {
        g_mutex_init(&lock_);
        connection_ = hk::test::connect_system_bus();
        hk::ErrorHolder error;
        GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kXml, error.out());
        g_assert_no_error(error.get());
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        // GDBus calls a registered object's handlers in the context that was the thread default at
        // registration. Pushing the thread's context around the call makes on_call run there, so a
        // test can block in a synchronous Inhibit call while this thread answers it.
        g_main_context_push_thread_default(thread_.context());
        registration_ = g_dbus_connection_register_object(
            connection_.get(), "/org/freedesktop/login1", node->interfaces[0], &vtable, this,
            nullptr, error.out());
        g_main_context_pop_thread_default(thread_.context());
        g_assert_no_error(error.get());
        g_dbus_node_info_unref(node);
        hk::GVariantPtr reply(g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
        g_assert_no_error(error.get());
        thread_.start();
    }
    // The thread stops first, so that no on_call is running while the registration, connection and
    // descriptor are taken apart. Closing the connection gives up its name on the bus, which the
    // next test needs: it begins with no logind there.
    ~FakeLogind()
    {
        thread_.stop();
        g_dbus_connection_unregister_object(connection_.get(), registration_);
        g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
        connection_.reset();
        if (lock_read_end_ >= 0)
            close(lock_read_end_);
        g_mutex_clear(&lock_);
    }
    FakeLogind(const FakeLogind &) = delete;
    FakeLogind &operator=(const FakeLogind &) = delete;

    std::vector<std::string> calls()
    {
        hk::MutexGuard guard(lock_);
        return calls_;
    }

    // The read end of the last lock handed out, or -1.
    int lock_read_end()
    {
        // The descriptor stays the property of this object: callers must not close it, and it is
        // good until another lock is handed out or the object is destroyed.
        hk::MutexGuard guard(lock_);
        return lock_read_end_;
    }

  private:
    // GDBus checks incoming calls against this description, so a call that does not pass four
    // strings is refused before on_call sees it. The result of type h is an index into the
    // descriptors sent with the reply.
    static constexpr const char *kXml = R"(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg name="what" type="s" direction="in"/>
      <arg name="who" type="s" direction="in"/>
      <arg name="why" type="s" direction="in"/>
      <arg name="mode" type="s" direction="in"/>
      <arg name="pipe_fd" type="h" direction="out"/>
    </method>
  </interface>
</node>)";

    static void on_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                        const gchar *, GVariant *parameters, GDBusMethodInvocation *invocation,
                        gpointer user_data)
    {
        auto *self = static_cast<FakeLogind *>(user_data);
        {
            // Recorded before the refusal is decided, so refused calls are counted as well.
            hk::MutexGuard guard(self->lock_);
            hk::GCharPtr args(g_variant_print(parameters, FALSE));
            self->calls_.push_back(args.get());
        }
        if (self->refuse_) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.AccessDenied", "Access denied");
            return;
        }
        int ends[2];
        g_assert_cmpint(pipe2(ends, O_CLOEXEC), ==, 0);
        // The list takes ownership of the write end, and this process keeps no other copy once the
        // list is freed and the reply sent. What then holds the pipe open is the caller's copy,
        // which is what lets writer_closed notice its closing.
        hk::GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new_from_array(&ends[1], 1));
        {
            hk::MutexGuard guard(self->lock_);
            if (self->lock_read_end_ >= 0)
                close(self->lock_read_end_);
            // Stored before the reply goes out, so a caller that has its lock always finds the
            // matching read end through lock_read_end.
            self->lock_read_end_ = ends[0];
        }
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                                fds.get());
    }

    bool refuse_;
    hk::test::ContextThread thread_{"fake-logind"};
    hk::GObjectPtr<GDBusConnection> connection_;
    guint registration_ = 0;
    // Guards calls_ and lock_read_end_, which on_call changes on the fake's thread while the test
    // reads them on its own.
    GMutex lock_;
    std::vector<std::string> calls_;
    int lock_read_end_ = -1;
};

// Whether every copy of a pipe's write end is closed, within timeout_ms.
bool writer_closed(int read_end, int timeout_ms)
{
    pollfd pfd = {read_end, POLLIN, 0};
    char byte;
    // Nothing is ever written to the pipe, so while a write end is open poll runs into its timeout
    // and the answer is false. When the last one closes, poll reports the hang-up, though only
    // POLLIN was asked for, and read returns 0 for end of file.
    return poll(&pfd, 1, timeout_ms) == 1 && read(read_end, &byte, 1) == 0;
}

TEST(KeysLogind, LockIsTakenInBlockModeAndLastsWhileItsDescriptorIsOpen)
{
    FakeLogind logind(false);
    hk::GObjectPtr<GDBusConnection> bus = hk::test::connect_system_bus();
    LogCapture log;
    int fd = logind_take_power_key_lock(bus.get(), false);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::vector<std::string>{"('handle-power-key', 'Hallkeeper', 'The power button "
                                       "belongs to Hallkeeper', 'block')"},
              logind.calls());
    EXPECT_EQ(std::vector<std::string>{"Holding logind's power-key lock"},
              messages(log, G_LOG_LEVEL_INFO));
    // The descriptor is logind's lock itself (logind sees its FIFO's other
    // end), and closing it gives the lock up.
    int read_end = logind.lock_read_end();
    ASSERT_GE(read_end, 0);
    struct stat ours = {}, theirs = {};
    ASSERT_EQ(0, fstat(fd, &ours)) << g_strerror(errno);
    ASSERT_EQ(0, fstat(read_end, &theirs));
    EXPECT_TRUE(S_ISFIFO(ours.st_mode));
    // Both ends of a pipe share one inode, so equal inode and device numbers show that the
    // descriptor received over the bus belongs to the pipe made in on_call.
    EXPECT_EQ(theirs.st_ino, ours.st_ino);
    EXPECT_EQ(theirs.st_dev, ours.st_dev);
    close(fd);
    EXPECT_TRUE(writer_closed(read_end, 10000));
}

// No lock means -1 in all three situations, and they differ in what is logged: nothing when logind
// is absent, one warning when it refuses, and one line below warning level when it refuses but the
// devices are grabbed.
TEST(KeysLogind, AbsentIsQuietRefusedIsOneLine)
{
    hk::GObjectPtr<GDBusConnection> bus = hk::test::connect_system_bus();
    {
        LogCapture log;
        EXPECT_EQ(-1, logind_take_power_key_lock(bus.get(), false));
        EXPECT_EQ(std::vector<std::string>{}, messages(log, G_LOG_LEVEL_INFO));
    }
    FakeLogind logind(true);
    {
        LogCapture log;
        EXPECT_EQ(-1, logind_take_power_key_lock(bus.get(), false));
        auto lines = messages(log, G_LOG_LEVEL_WARNING);
        ASSERT_EQ(1u, lines.size());
        EXPECT_TRUE(g_str_has_prefix(lines[0].c_str(), "logind refused its power-key lock, and "
                                                       "may act on the key too"))
            << lines[0];
    }
    // With the devices grabbed logind does not see the key: no warning.
    LogCapture log;
    EXPECT_EQ(-1, logind_take_power_key_lock(bus.get(), true));
    // The two calls are the refused ones. The attempt made before the fake existed never reached
    // it.
    EXPECT_EQ(2u, logind.calls().size());
    EXPECT_EQ(std::vector<std::string>{}, messages(log, G_LOG_LEVEL_WARNING));
    EXPECT_EQ(1u, messages(log, G_LOG_LEVEL_INFO).size());
}

// A kernel input device made through /dev/uinput, named for this test
// program alone, with KEY_PROG1 and KEY_A. Not KEY_POWER: logind reads
// every key device, and on a systemd machine its press would power the
// machine off.
class UinputDevice
{
  public:
    // The process id keeps the name apart from other devices, including those of another run of
    // this program, and stays the same for a device made again later in the test.
    static std::string test_name() { return "hallkeeper-keys test " + std::to_string(getpid()); }

    // A constructor cannot use ASSERT, so a failure is kept: uinput_ stays null and error_ has the
    // text of the negative errno returned. Check made() before calling key or devnode. In managed
    // mode libevdev opens /dev/uinput itself and closes it when the device is destroyed.
    UinputDevice()
    {
        template_.reset(libevdev_new());
        libevdev_set_name(template_.get(), test_name().c_str());
        libevdev_enable_event_type(template_.get(), EV_KEY);
        libevdev_enable_event_code(template_.get(), EV_KEY, KEY_PROG1, nullptr);
        libevdev_enable_event_code(template_.get(), EV_KEY, KEY_A, nullptr);
        int rc = libevdev_uinput_create_from_device(template_.get(), LIBEVDEV_UINPUT_OPEN_MANAGED,
                                                    &uinput_);
        if (rc < 0) {
            uinput_ = nullptr;
            error_ = g_strerror(-rc);
        }
    }
    ~UinputDevice() { remove(); }
    UinputDevice(const UinputDevice &) = delete;
    UinputDevice &operator=(const UinputDevice &) = delete;

    bool made() const { return uinput_ != nullptr; }
    const std::string &error() const { return error_; }
    const char *devnode() const { return libevdev_uinput_get_devnode(uinput_); }

    void key(unsigned int code, int value)
    {
        ASSERT_EQ(0, libevdev_uinput_write_event(uinput_, EV_KEY, code, value));
        // SYN_REPORT ends the group of events; readers are handed the key change as complete only
        // with it.
        ASSERT_EQ(0, libevdev_uinput_write_event(uinput_, EV_SYN, SYN_REPORT, 0));
    }

    // Clearing the pointer makes a second call do nothing, so a test may unplug the device itself
    // and the destructor can still call this.
    void remove()
    {
        if (uinput_)
            libevdev_uinput_destroy(uinput_);
        uinput_ = nullptr;
    }

  private:
    hk::EvdevPtr template_;
    libevdev_uinput *uinput_ = nullptr;
    std::string error_;
};

bool have_uinput()
{
    return access("/dev/uinput", R_OK | W_OK) == 0;
}

bool have_udev()
{
    return access("/run/udev/control", F_OK) == 0;
}

class UinputKeys : public KeysTest
{
  protected:
    // The skip comes before anything is made, so TearDown then finds watch_ and device_ empty. The
    // watch is not started here: tests may still change config_ and hooks_, and do so before
    // start_watch.
    void SetUp() override
    {
        if (!have_uinput())
            GTEST_SKIP() << "no /dev/uinput here";
        KeysTest::SetUp();
        device_ = std::make_unique<UinputDevice>();
        ASSERT_TRUE(device_->made()) << device_->error();
        bridge_.code = KEY_PROG1;
        bridge_.button = "1";
        bridge_.publisher = publisher_.get();
        config_.code = KEY_PROG1;
        config_.key_name = "KEY_PROG1";
        config_.device_name = UinputDevice::test_name();
        hooks_.device_found = [this] { return ++found_ > 0; };
        hooks_.failed = [this](const char *message) { failure_ = message; };
    }

    // The watch ends while the device, bridge_ and publisher_ it works with still exist. Removing
    // the device first would look like an unplugging to it.
    void TearDown() override
    {
        watch_.reset();
        device_.reset();
    }

    // Waits until the watch has the device open, because the kernel queues events for a reader
    // only from its opening on: a key written earlier would be lost.
    void start_watch()
    {
        watch_ = key_watch_start(config_, bridge_, hooks_);
        ASSERT_TRUE(run_until([this] { return key_watch_devnode(watch_.get()) != nullptr; }, 10000))
            << "the watch never took " << UinputDevice::test_name();
    }

    // Runs the main context until the consumer has count events.
    std::vector<std::string> wait_events(size_t count)
    {
        // The result is not checked, as the caller compares the returned list and a mismatch shows
        // more than a timeout would. The list is not emptied, so counts add up over a test: first
        // 1 for the press, then 2 with the release.
        received_.wait_for(count, 10000);
        return received_.events();
    }

    std::unique_ptr<UinputDevice> device_;
    KeyBridge bridge_;
    KeyWatchConfig config_;
    KeyWatchHooks hooks_;
    KeyWatchPtr watch_;
    int found_ = 0;
    std::string failure_;
};

TEST_F(UinputKeys, PressRepeatAndReleaseFromAKernelDevice)
{
    LogCapture log;
    start_watch();
    device_->key(KEY_PROG1, 1);
    device_->key(KEY_PROG1, 2);
    device_->key(KEY_A, 1);
    device_->key(KEY_A, 0);
    device_->key(KEY_PROG1, 2);
    device_->key(KEY_PROG1, 0);
    EXPECT_EQ((std::vector<std::string>{"b1 p1", "b1 p0"}), wait_events(2));
    // wait_events returns as soon as the second event is there. The extra time gives a wrongly
    // published repeat or KEY_A event the chance to show up.
    hk::test::run_for(200);
    EXPECT_EQ(2u, received_.events().size());
    EXPECT_EQ(1, found_);
    EXPECT_EQ("", failure_);
    auto lines = messages(log, G_LOG_LEVEL_INFO);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("Reading KEY_PROG1 from " + std::string(key_watch_devnode(watch_.get())) + " (" +
                  UinputDevice::test_name() + ")",
              lines.back());
}

TEST_F(UinputKeys, DeviceRemovedWhileDownIsReleased)
{
    start_watch();
    device_->key(KEY_PROG1, 1);
    EXPECT_EQ(std::vector<std::string>{"b1 p1"}, wait_events(1));
    device_->remove();
    EXPECT_EQ((std::vector<std::string>{"b1 p1", "b1 p0"}), wait_events(2));
    // The release may be published before the watch has let go of the device node, so this is
    // waited for and not checked at once.
    EXPECT_TRUE(run_until([this] { return key_watch_devnode(watch_.get()) == nullptr; }, 10000));
    EXPECT_FALSE(bridge_.published_down);
}

TEST_F(UinputKeys, ReplugIsFollowed)
{
    if (!have_udev())
        GTEST_SKIP() << "udev is not running here";
    start_watch();
    device_->remove();
    // The loss has to be seen first. Otherwise the wait for a devnode further down could be
    // satisfied by the old device, and the keys would go to a device nobody reads yet.
    ASSERT_TRUE(run_until([this] { return key_watch_devnode(watch_.get()) == nullptr; }, 10000));
    device_ = std::make_unique<UinputDevice>();
    ASSERT_TRUE(device_->made()) << device_->error();
    ASSERT_TRUE(run_until([this] { return key_watch_devnode(watch_.get()) != nullptr; }, 10000))
        << "the replugged device was not taken";
    device_->key(KEY_PROG1, 1);
    device_->key(KEY_PROG1, 0);
    EXPECT_EQ((std::vector<std::string>{"b1 p1", "b1 p0"}), wait_events(2));
}

TEST_F(UinputKeys, DroppedEventsAreResynchronised)
{
    LogCapture log;
    start_watch();
    // The press, then far more events than the kernel's buffer for the
    // bridge's descriptor holds, all before the bridge reads: the kernel
    // drops them, the press included, and says so with SYN_DROPPED.
    device_->key(KEY_PROG1, 1);
    // Press and release alternate because the kernel passes on a press or release only when it
    // changes the key's state. Each call writes two events, so 4000 follow the press; the last, i
    // = 1999, leaves KEY_A up. The main context does not run in this loop, so the watch reads
    // nothing meanwhile.
    for (int i = 0; i < 2000; i++)
        device_->key(KEY_A, i % 2 ? 0 : 1);
    // With the press itself dropped, this event can come only from asking the device for its
    // present state, where KEY_PROG1 is still down.
    EXPECT_EQ(std::vector<std::string>{"b1 p1"}, wait_events(1));
    // The published events would look the same had nothing been dropped, so the log line is what
    // proves that the resync path was taken.
    bool said = false;
    for (const std::string &line : messages(log, G_LOG_LEVEL_INFO))
        said = said || line.find("dropped events; KEY_PROG1 is down") != std::string::npos;
    EXPECT_TRUE(said);
    device_->key(KEY_PROG1, 0);
    EXPECT_EQ((std::vector<std::string>{"b1 p1", "b1 p0"}), wait_events(2));
}

TEST_F(UinputKeys, GrabKeepsOtherReadersOut)
{
    config_.grab = true;
    start_watch();
    // Another reader of the same device, as logind is.
    struct Reader {
        int fd;
        // Closes the descriptor also when a failed ASSERT leaves the test early.
        ~Reader()
        {
            if (fd >= 0)
                close(fd);
        }
    } other{open(key_watch_devnode(watch_.get()), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_GE(other.fd, 0) << g_strerror(errno);
    device_->key(KEY_PROG1, 1);
    device_->key(KEY_PROG1, 0);
    EXPECT_EQ((std::vector<std::string>{"b1 p1", "b1 p0"}), wait_events(2));
    input_event event;
    // The bridge has already delivered both events, so a reader that was not shut out would have
    // them queued by now. The descriptor is non-blocking, and EAGAIN says that its queue is empty.
    EXPECT_EQ(-1, read(other.fd, &event, sizeof event));
    EXPECT_EQ(EAGAIN, errno);
}

TEST_F(UinputKeys, GrabIsTakenBeforeTheDeviceIsAnnounced)
{
    // The hook asks for the bus name and logind's lock, which can wait: by
    // then nobody else may take the key. Another reader's grab fails with
    // EBUSY only while the bridge holds its own.
    config_.grab = true;
    // Stays -1 if the hook never managed to open the device, becomes 0 if the second grab
    // succeeded, and otherwise holds its errno, so the three outcomes can be told apart.
    int other_grab = -1;
    // Replaces the hook from SetUp, so it has to count found_ itself. It asks device_ for the node
    // and not the watch, because watch_ is still empty if the hook runs before key_watch_start has
    // returned. Closing the descriptor would also give up a grab that had succeeded.
    hooks_.device_found = [this, &other_grab] {
        ++found_;
        const char *node = device_->devnode();
        int fd = node ? open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        if (fd >= 0) {
            other_grab = ioctl(fd, EVIOCGRAB, 1) == 0 ? 0 : errno;
            close(fd);
        }
        return true;
    };
    start_watch();
    EXPECT_EQ(1, found_);
    EXPECT_EQ(EBUSY, other_grab) << "another reader could take the key while the bridge was "
                                    "asking for its name";
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Lives in main so that it is there before the first fixture connects and outlasts the last
    // test.
    hk::test::PrivateSystemBus bus;
    return RUN_ALL_TESTS();
}
