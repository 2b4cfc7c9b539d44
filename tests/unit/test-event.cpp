// The event bus client: matching, decoding, failure values, and on a
// private bus the trusted-sender rule, subscribe-then-publish ordering and
// freeing while a callback runs.
#include "event-private.h"
#include "event-ptr.h"
#include "event.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using hk::test::connect_system_bus;

using hk::ConsumerPtr;
using hk::EventPtr;
using hk::ExpressionPtr;
using hk::PublisherPtr;

using Values = std::map<std::string, std::string>;

EventPtr make_event(const Values &values)
{
    EventPtr event(event_new());
    for (const auto &[key, value] : values)
        event_set_value(event.get(), key.c_str(), value.c_str());
    return event;
}

// Terms: a key with a value, or a key alone when the value is absent.
struct TermSpec {
    std::string key;
    std::optional<std::string> value;
};

ExpressionPtr make_expression(const std::vector<TermSpec> &terms)
{
    ExpressionPtr expression(subscribe_expression_new());
    for (const TermSpec &term : terms) {
        if (term.value)
            EXPECT_NE(0u, subscribe_expression_add_key_value(expression.get(), term.key.c_str(),
                                                             term.value->c_str()));
        else
            EXPECT_NE(0u, subscribe_expression_add_key(expression.get(), term.key.c_str()));
    }
    return expression;
}

const std::vector<TermSpec> kButtonOne = {{"button", "1"}, {"pressed", std::nullopt}};

struct MatchCase {
    const char *name;
    std::vector<TermSpec> terms;
    Values event;
    bool matches;
};

TEST(EventMatching, Table)
{
    const MatchCase cases[] = {
        {"press of button 1", kButtonOne, {{"button", "1"}, {"pressed", "1"}}, true},
        {"release of button 1", kButtonOne, {{"button", "1"}, {"pressed", "0"}}, true},
        {"empty pressed value", kButtonOne, {{"button", "1"}, {"pressed", ""}}, true},
        {"extra keys", kButtonOne, {{"button", "1"}, {"pressed", "1"}, {"x", "y"}}, true},
        {"no pressed key", kButtonOne, {{"button", "1"}}, false},
        {"other button", kButtonOne, {{"button", "2"}, {"pressed", "1"}}, false},
        {"button id is exact", kButtonOne, {{"button", "10"}, {"pressed", "1"}}, false},
        {"button id is case-sensitive", {{"k", "a"}}, {{"k", "A"}}, false},
        {"no button key", kButtonOne, {{"pressed", "1"}}, false},
        {"empty event", kButtonOne, {}, false},
        {"empty expression, empty event", {}, {}, true},
        {"empty expression, any event", {}, {{"a", "b"}}, true},
        {"empty value term", {{"k", ""}}, {{"k", ""}}, true},
        {"empty value term, other value", {{"k", ""}}, {{"k", "v"}}, false},
    };
    for (const MatchCase &c : cases) {
        ExpressionPtr expression = make_expression(c.terms);
        EventPtr event = make_event(c.event);
        EXPECT_EQ(c.matches, subscribe_expression_matches(expression.get(), event.get()) != 0)
            << c.name;
    }
}

TEST(EventDecoding, SignalBodies)
{
    struct Case {
        const char *body; // GVariant text
        bool decodes;
        Values values;
    };
    const Case cases[] = {
        {"({'button': '1', 'pressed': '1'},)", true, {{"button", "1"}, {"pressed", "1"}}},
        {"(@a{ss} {},)", true, {}},
        {"([{'k', 'first'}, {'k', 'last'}],)", true, {{"k", "last"}}},
        {"({'k': ''},)", true, {{"k", ""}}},
        {"@a{ss} {}", false, {}},
        {"({'button': <'1'>},)", false, {}},
        {"('button', '1')", false, {}},
        {"({'k': 'v'}, 'extra')", false, {}},
        {"()", false, {}},
    };
    for (const Case &c : cases) {
        hk::ErrorHolder error;
        hk::GVariantPtr body(
            g_variant_ref_sink(g_variant_parse(nullptr, c.body, nullptr, nullptr, error.out())));
        ASSERT_TRUE(body) << c.body << ": " << error.message();
        EventPtr event(event_from_signal_body(body.get()));
        ASSERT_EQ(c.decodes, event != nullptr) << c.body;
        for (const auto &[key, value] : c.values)
            EXPECT_STREQ(value.c_str(), event_get_value(event.get(), key.c_str())) << c.body;
    }
    EXPECT_EQ(nullptr, event_from_signal_body(nullptr));
}

TEST(EventDecoding, RoundTripKeepsEveryPair)
{
    std::string long_value(100000, 'x');
    EventPtr event = make_event({{"button", "1"}, {"long", long_value}, {"", "empty key"}});
    hk::GVariantPtr body(g_variant_ref_sink(event_to_signal_body(event.get())));
    EventPtr decoded(event_from_signal_body(body.get()));
    ASSERT_TRUE(decoded);
    EXPECT_STREQ("1", event_get_value(decoded.get(), "button"));
    EXPECT_EQ(long_value, event_get_value(decoded.get(), "long"));
    EXPECT_STREQ("empty key", event_get_value(decoded.get(), ""));
    EXPECT_EQ(nullptr, event_get_value(decoded.get(), "missing"));
}

// Every operation takes the failure values of the others.
TEST(EventLibrary, AcceptsNullHandles)
{
    EXPECT_EQ(nullptr, event_consumer_new(nullptr));
    EXPECT_EQ(nullptr, event_consumer_new(""));
    EXPECT_EQ(0u, subscribe_expression_add_key_value(nullptr, "k", "v"));
    EXPECT_EQ(0u, subscribe_expression_add_key(nullptr, "k"));
    ExpressionPtr expression(subscribe_expression_new());
    EXPECT_EQ(0u, subscribe_expression_add_key_value(expression.get(), nullptr, "v"));
    EXPECT_EQ(0u, subscribe_expression_add_key_value(expression.get(), "k", nullptr));
    EXPECT_EQ(0u, subscribe_expression_add_key(expression.get(), nullptr));
    auto callback = [](Event *event, void *) { event_free(event); };
    EXPECT_EQ(0u, event_consumer_subscribe(nullptr, expression.get(), callback, nullptr));
    EXPECT_EQ(0u, subscribe_expression_matches(nullptr, nullptr));
    EXPECT_EQ(0u, event_set_value(nullptr, "k", "v"));
    EXPECT_EQ(nullptr, event_get_value(nullptr, "k"));
    EventPtr event(event_new());
    EXPECT_EQ(nullptr, event_get_value(event.get(), nullptr));
    EXPECT_EQ(0u, event_publisher_publish(nullptr, event.get(), nullptr));
    event_free(nullptr);
    subscribe_expression_free(nullptr);
    event_consumer_free(nullptr);
    event_publisher_free(nullptr);
}

// Records what a consumer delivers, and on which thread.
struct Recorder {
    GMutex lock;
    GCond changed;
    std::vector<Values> events;
    std::vector<std::string> threads;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};

    Recorder()
    {
        g_mutex_init(&lock);
        g_cond_init(&changed);
    }
    ~Recorder()
    {
        g_cond_clear(&changed);
        g_mutex_clear(&lock);
    }

    static void callback(Event *event, void *user_data)
    {
        auto *self = static_cast<Recorder *>(user_data);
        if (self->running.fetch_add(1) != 0)
            self->overlaps++;
        Values values;
        for (const char *key : {"button", "pressed", "seq"}) {
            if (const char *value = event_get_value(event, key))
                values[key] = value;
        }
        event_free(event);
        g_usleep(1000);
        self->running--;
        self->add(values);
    }

    // A publisher-lost call, recorded in sequence with the events as "lost".
    static void lost(void *user_data)
    {
        static_cast<Recorder *>(user_data)->add({{"seq", "lost"}});
    }

    void add(const Values &values)
    {
        hk::MutexGuard guard(lock);
        events.push_back(values);
        char name[16] = "";
        pthread_getname_np(pthread_self(), name, sizeof name);
        threads.push_back(name);
        g_cond_broadcast(&changed);
    }

    // Waits until count events have come; false after timeout_ms.
    bool wait_for(size_t count, int timeout_ms)
    {
        gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
        hk::MutexGuard guard(lock);
        while (events.size() < count) {
            if (!g_cond_wait_until(&changed, &lock, deadline))
                return events.size() >= count;
        }
        return true;
    }

    std::vector<std::string> seqs()
    {
        hk::MutexGuard guard(lock);
        std::vector<std::string> result;
        for (const Values &values : events)
            result.push_back(values.count("seq") ? values.at("seq") : "");
        return result;
    }
};

class EventBusTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        hk::ErrorHolder error;
        publisher_.reset(event_publisher_new(error.out()));
        ASSERT_TRUE(publisher_) << error.message();
    }

    ConsumerPtr subscribe(const std::vector<TermSpec> &terms, Recorder &recorder,
                          bool watch_publisher = false)
    {
        ConsumerPtr consumer(event_consumer_new("TestConsumer"));
        EXPECT_TRUE(consumer);
        if (watch_publisher) {
            EXPECT_NE(0u,
                      event_consumer_watch_publisher(consumer.get(), Recorder::lost, &recorder));
        }
        ExpressionPtr expression = make_expression(terms);
        EXPECT_NE(0u, event_consumer_subscribe(consumer.get(), expression.get(), Recorder::callback,
                                               &recorder));
        return consumer;
    }

    void publish(const Values &values)
    {
        hk::ErrorHolder error;
        EventPtr event = make_event(values);
        ASSERT_NE(0u, event_publisher_publish(publisher_.get(), event.get(), error.out()))
            << error.message();
    }

    PublisherPtr publisher_;
};

TEST_F(EventBusTest, EventPublishedRightAfterSubscribeIsDelivered)
{
    // Each round subscribes afresh and publishes at once: none may be lost.
    for (int round = 0; round < 30; round++) {
        Recorder recorder;
        ConsumerPtr consumer = subscribe(kButtonOne, recorder);
        publish({{"button", "1"}, {"pressed", "1"}, {"seq", std::to_string(round)}});
        ASSERT_TRUE(recorder.wait_for(1, 5000)) << "round " << round;
        EXPECT_EQ(std::vector<std::string>{std::to_string(round)}, recorder.seqs());
    }
}

bool event_rule_on_bus(GDBusConnection *bus)
{
    hk::GVariantPtr rules(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
        "GetAllMatchRules", nullptr, G_VARIANT_TYPE("(a{sas})"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr));
    if (!rules)
        return false;
    hk::GCharPtr text(g_variant_print(rules.get(), FALSE));
    return std::string(text.get()).find("member='Event'") != std::string::npos;
}

// Tools and tests take the event rule showing on the bus as the sign that
// a consumer listens: from then on, nothing may be lost, even before
// event_consumer_subscribe has returned.
TEST_F(EventBusTest, EventPublishedOnceTheRuleShowsIsDelivered)
{
    hk::GObjectPtr<GDBusConnection> watcher = connect_system_bus();
    for (int round = 0; round < 30; round++) {
        // The bus drops the last round's rule when it has seen that
        // consumer's connection close; until then it would be mistaken for
        // this round's.
        while (event_rule_on_bus(watcher.get()))
            g_usleep(1000);
        Recorder recorder;
        ConsumerPtr consumer(event_consumer_new("TestConsumer"));
        ExpressionPtr expression(subscribe_expression_new());
        struct Job {
            EventConsumer *consumer;
            SubscribeExpression *expression;
            Recorder *recorder;
            uint32_t status;
        } job{consumer.get(), expression.get(), &recorder, 0};
        GThread *subscriber = g_thread_new(
            "subscriber",
            [](gpointer data) -> gpointer {
                auto *j = static_cast<Job *>(data);
                j->status = event_consumer_subscribe(j->consumer, j->expression, Recorder::callback,
                                                     j->recorder);
                return nullptr;
            },
            &job);
        while (!event_rule_on_bus(watcher.get()))
            ;
        publish({{"seq", std::to_string(round)}});
        g_thread_join(subscriber);
        EXPECT_NE(0u, job.status);
        ASSERT_TRUE(recorder.wait_for(1, 5000)) << "round " << round;
    }
}

TEST_F(EventBusTest, DeliversMatchingEventsInOrderOnTheConsumerThread)
{
    Recorder recorder;
    ConsumerPtr consumer = subscribe(kButtonOne, recorder);
    publish({{"button", "1"}, {"pressed", "1"}, {"seq", "a"}});
    publish({{"button", "2"}, {"pressed", "1"}, {"seq", "other button"}});
    publish({{"button", "1"}, {"seq", "no pressed"}});
    for (int i = 0; i < 20; i++)
        publish({{"button", "1"}, {"pressed", i % 2 ? "1" : "0"}, {"seq", std::to_string(i)}});
    publish({{"button", "1"}, {"pressed", "0"}, {"seq", "z"}});
    ASSERT_TRUE(recorder.wait_for(22, 5000));
    g_usleep(100000);
    std::vector<std::string> expected = {"a"};
    for (int i = 0; i < 20; i++)
        expected.push_back(std::to_string(i));
    expected.push_back("z");
    EXPECT_EQ(expected, recorder.seqs());
    EXPECT_EQ(0, recorder.overlaps.load()) << "callbacks ran at the same time";
    hk::MutexGuard guard(recorder.lock);
    for (const std::string &thread : recorder.threads)
        EXPECT_EQ("TestConsumer", thread);
}

// A signal that does not come from the owner of com.quelt.EventBus1 never
// reaches a callback, broadcast or sent straight to the consumer.
TEST_F(EventBusTest, DropsEventsFromOtherSenders)
{
    Recorder recorder;
    ConsumerPtr consumer = subscribe(kButtonOne, recorder);
    hk::GObjectPtr<GDBusConnection> spoofer = connect_system_bus();
    const char *own_name = g_dbus_connection_get_unique_name(spoofer.get());

    // Every other connection on the bus, the consumer's among them.
    hk::GVariantPtr names(g_dbus_connection_call_sync(
        spoofer.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr));
    ASSERT_TRUE(names);
    std::vector<std::string> destinations = {""};
    GVariantIter *iter = nullptr;
    const gchar *name = nullptr;
    g_variant_get(names.get(), "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
        if (name[0] == ':' && g_strcmp0(name, own_name) != 0)
            destinations.push_back(name);
    }
    g_variant_iter_free(iter);
    ASSERT_GE(destinations.size(), 3u);

    EventPtr press = make_event({{"button", "1"}, {"pressed", "1"}, {"seq", "spoof"}});
    for (const std::string &destination : destinations) {
        hk::ErrorHolder error;
        ASSERT_TRUE(g_dbus_connection_emit_signal(
            spoofer.get(), destination.empty() ? nullptr : destination.c_str(), EVENT_BUS_PATH,
            EVENT_BUS_INTERFACE, EVENT_BUS_SIGNAL, event_to_signal_body(press.get()), error.out()))
            << error.message();
    }
    g_dbus_connection_flush_sync(spoofer.get(), nullptr, nullptr);
    // The genuine event goes out after the spoofs; once it has come, the
    // spoofs would have come before it.
    publish({{"button", "1"}, {"pressed", "1"}, {"seq", "genuine"}});
    ASSERT_TRUE(recorder.wait_for(1, 5000));
    g_usleep(200000);
    EXPECT_EQ(std::vector<std::string>{"genuine"}, recorder.seqs());
}

// When the publisher goes away and another takes the name, only the new
// owner is believed.
TEST_F(EventBusTest, FollowsTheOwnerOfTheName)
{
    Recorder recorder;
    ConsumerPtr consumer = subscribe({}, recorder);
    publish({{"seq", "first owner"}});
    ASSERT_TRUE(recorder.wait_for(1, 5000));

    publisher_.reset();
    hk::ErrorHolder error;
    publisher_.reset(event_publisher_new(error.out()));
    ASSERT_TRUE(publisher_) << error.message();
    // The first owner's name is gone: a second publisher is refused while
    // the new one holds it.
    hk::ErrorHolder refused;
    PublisherPtr second(event_publisher_new(refused.out()));
    EXPECT_FALSE(second);
    EXPECT_TRUE(g_error_matches(refused.get(), G_IO_ERROR, G_IO_ERROR_EXISTS));

    publish({{"seq", "second owner"}});
    ASSERT_TRUE(recorder.wait_for(2, 5000));
    EXPECT_EQ((std::vector<std::string>{"first owner", "second owner"}), recorder.seqs());
}

// The publisher believed loses the name: the watch is told once, on the
// consumer's thread, after the publisher's own events and before the next
// owner's. A name that gains an owner where it had none is no loss.
TEST_F(EventBusTest, TellsOnceWhenThePublisherIsLost)
{
    using hk::test::NameOwner;
    struct Case {
        const char *name;
        // Loses the name of the first owner; returns the next owner.
        std::unique_ptr<NameOwner> (*lose)(NameOwner &first);
    };
    const Case cases[] = {
        {"name released",
         [](NameOwner &first) {
             first.release_name();
             // No longer the publisher: not believed.
             first.publish({{"seq", "after release"}});
             return std::make_unique<NameOwner>();
         }},
        {"connection closed",
         [](NameOwner &first) {
             first.close();
             return std::make_unique<NameOwner>();
         }},
        {"taken over",
         [](NameOwner &) {
             return std::make_unique<NameOwner>(NameOwner::kReplaceExisting |
                                                NameOwner::kDoNotQueue);
         }},
    };
    hk::GObjectPtr<GDBusConnection> watcher = connect_system_bus();
    publisher_.reset();
    for (const Case &c : cases) {
        // Subscribed while nobody owns the name.
        while (hk::test::event_bus_name_has_owner(watcher.get()))
            g_usleep(1000);
        Recorder recorder;
        ConsumerPtr consumer = subscribe({}, recorder, true);
        auto first =
            std::make_unique<NameOwner>(NameOwner::kAllowReplacement | NameOwner::kDoNotQueue);
        first->publish({{"seq", "first owner"}});
        ASSERT_TRUE(recorder.wait_for(1, 5000)) << c.name;
        std::unique_ptr<NameOwner> next = c.lose(*first);
        next->publish({{"seq", "next owner"}});
        ASSERT_TRUE(recorder.wait_for(3, 5000)) << c.name << ": " << recorder.seqs().size();
        EXPECT_EQ((std::vector<std::string>{"first owner", "lost", "next owner"}), recorder.seqs())
            << c.name;
        hk::MutexGuard guard(recorder.lock);
        for (const std::string &thread : recorder.threads)
            EXPECT_EQ("TestConsumer", thread) << c.name;
    }
}

// While the publisher holds the name, nothing is a loss: a connection
// queued for the name, one refused it, and a NameOwnerChanged that another
// connection sends in the bus driver's stead. When the publisher goes, the
// queued connection is the next owner.
TEST_F(EventBusTest, NoLossWhileThePublisherHoldsTheName)
{
    using hk::test::NameOwner;
    Recorder recorder;
    ConsumerPtr consumer = subscribe({}, recorder, true);
    publish({{"seq", "before"}});
    ASSERT_TRUE(recorder.wait_for(1, 5000));

    NameOwner queued(0, 2);
    hk::GObjectPtr<GDBusConnection> refused = connect_system_bus();
    EXPECT_EQ(3u, hk::test::request_event_bus_name(refused.get(), NameOwner::kDoNotQueue));
    hk::GObjectPtr<GDBusConnection> spoofer = connect_system_bus();
    hk::GVariantPtr names(g_dbus_connection_call_sync(
        spoofer.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr));
    ASSERT_TRUE(names);
    GVariantIter *iter = nullptr;
    const gchar *name = nullptr;
    g_variant_get(names.get(), "(as)", &iter);
    std::vector<std::string> destinations = {""};
    while (g_variant_iter_next(iter, "&s", &name)) {
        if (name[0] == ':')
            destinations.push_back(name);
    }
    g_variant_iter_free(iter);
    for (const std::string &destination : destinations) {
        ASSERT_TRUE(g_dbus_connection_emit_signal(
            spoofer.get(), destination.empty() ? nullptr : destination.c_str(),
            "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            g_variant_new("(sss)", EVENT_BUS_NAME, "", ""), nullptr));
    }
    g_dbus_connection_flush_sync(spoofer.get(), nullptr, nullptr);

    publish({{"seq", "after"}});
    ASSERT_TRUE(recorder.wait_for(2, 5000));
    EXPECT_EQ((std::vector<std::string>{"before", "after"}), recorder.seqs());

    publisher_.reset();
    queued.publish({{"seq", "queued owner"}});
    ASSERT_TRUE(recorder.wait_for(4, 5000));
    EXPECT_EQ((std::vector<std::string>{"before", "after", "lost", "queued owner"}),
              recorder.seqs());
}

// event_consumer_free waits for the callback in progress, and no callback
// starts after it has returned.
TEST_F(EventBusTest, FreeWaitsForTheCallbackInProgress)
{
    struct Gate {
        std::atomic<bool> entered{false};
        std::atomic<bool> finished{false};
        std::atomic<int> calls{0};
    } gate;
    auto callback = [](Event *event, void *user_data) {
        auto *g = static_cast<Gate *>(user_data);
        g->calls++;
        g->entered = true;
        g_usleep(300000);
        g->finished = true;
        event_free(event);
    };
    ConsumerPtr consumer(event_consumer_new("TestConsumer"));
    ExpressionPtr expression(subscribe_expression_new());
    ASSERT_NE(0u, event_consumer_subscribe(consumer.get(), expression.get(), callback, &gate));
    for (int i = 0; i < 5; i++)
        publish({{"seq", std::to_string(i)}});
    while (!gate.entered)
        g_usleep(1000);
    consumer.reset();
    EXPECT_TRUE(gate.finished.load()) << "free returned while a callback was running";
    int calls = gate.calls.load();
    g_usleep(500000);
    EXPECT_EQ(calls, gate.calls.load()) << "a callback ran after free";
    EXPECT_EQ(1, calls);
}

// Whether the thread sleeps in the kernel on a futex (a GMutex, a GCond, a
// thread join), from /proc; where the kernel does not name the wait
// channel, whether it sleeps at all.
bool sleeps_on_futex(pid_t tid)
{
    gchar *text = nullptr;
    hk::GCharPtr stat_path(g_strdup_printf("/proc/self/task/%d/stat", int(tid)));
    if (!g_file_get_contents(stat_path.get(), &text, nullptr, nullptr))
        return false;
    hk::GCharPtr stat(text);
    // The state follows the parenthesised name, which may hold anything.
    const char *name_end = std::strrchr(stat.get(), ')');
    if (!name_end || name_end[1] != ' ' || name_end[2] != 'S')
        return false;
    hk::GCharPtr wchan_path(g_strdup_printf("/proc/self/task/%d/wchan", int(tid)));
    if (!g_file_get_contents(wchan_path.get(), &text, nullptr, nullptr))
        return true;
    hk::GCharPtr wchan(text);
    return !*wchan || std::strcmp(wchan.get(), "0") == 0 || std::strstr(wchan.get(), "futex");
}

// Waits, on a callback's thread, until event_consumer_free has been called
// on the thread freeing and waits there for this callback: it has then
// done whatever it does before it waits.
void wait_for_free_to_wait(const std::atomic<bool> &free_begun, const std::atomic<pid_t> &freeing)
{
    gint64 deadline = g_get_monotonic_time() + gint64(10) * G_USEC_PER_SEC;
    while (!(free_begun.load() && sleeps_on_futex(freeing.load())) &&
           g_get_monotonic_time() < deadline)
        g_usleep(1000);
}

// Returns once every other connection on the bus has answered a Ping.
// GDBus answers it on its worker thread, which hands each message on in
// turn: the events sent before it are then queued on their consumers'
// threads.
void ping_every_other_connection(GDBusConnection *bus)
{
    hk::GVariantPtr names(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    ASSERT_TRUE(names);
    GVariantIter *iter = nullptr;
    const gchar *name = nullptr;
    g_variant_get(names.get(), "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
        if (name[0] != ':' || g_strcmp0(name, g_dbus_connection_get_unique_name(bus)) == 0)
            continue;
        hk::ErrorHolder error;
        hk::GVariantPtr reply(g_dbus_connection_call_sync(
            bus, name, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
        EXPECT_TRUE(reply) << name << ": " << error.message();
    }
    g_variant_iter_free(iter);
}

// Events and the publisher's loss are waiting on the consumer's thread,
// and more events keep coming, when event_consumer_free is called: once it
// has begun, no callback starts, also for what one dispatch of the thread
// had already taken up when free was called.
TEST_F(EventBusTest, NoCallbackStartsOnceFreeHasBegun)
{
    struct State {
        GMutex lock;
        GCond changed;
        std::string entered; // the last gated event the callback came to
        bool go_on = false;
        std::atomic<bool> free_begun{false};
        std::atomic<pid_t> freeing{0};
        std::atomic<int> calls{0};
        std::atomic<int> losses{0};
        std::atomic<int> started_after_free{0};
    } state;
    g_mutex_init(&state.lock);
    g_cond_init(&state.changed);
    auto callback = [](Event *event, void *user_data) {
        auto *st = static_cast<State *>(user_data);
        if (st->free_begun.load())
            st->started_after_free++;
        st->calls++;
        std::string seq = event_get_value(event, "seq") ? event_get_value(event, "seq") : "";
        event_free(event);
        if (seq == "gate" || seq == "hold") {
            hk::MutexGuard guard(st->lock);
            st->entered = seq;
            g_cond_broadcast(&st->changed);
            while (seq == "gate" && !st->go_on)
                g_cond_wait(&st->changed, &st->lock);
        }
        if (seq == "hold")
            wait_for_free_to_wait(st->free_begun, st->freeing);
    };
    auto wait_entered = [&state](const char *seq) {
        gint64 deadline = g_get_monotonic_time() + gint64(5) * G_USEC_PER_SEC;
        hk::MutexGuard guard(state.lock);
        while (state.entered != seq) {
            if (!g_cond_wait_until(&state.changed, &state.lock, deadline))
                return false;
        }
        return true;
    };

    auto lost = [](void *user_data) {
        auto *st = static_cast<State *>(user_data);
        if (st->free_begun.load())
            st->started_after_free++;
        st->losses++;
    };

    ConsumerPtr consumer(event_consumer_new("TestConsumer"));
    ExpressionPtr expression(subscribe_expression_new());
    ASSERT_NE(0u, event_consumer_watch_publisher(consumer.get(), lost, &state));
    ASSERT_NE(0u, event_consumer_subscribe(consumer.get(), expression.get(), callback, &state));
    // While the thread is held in the first callback, the next events and
    // the publisher's loss are queued behind it: the thread's next
    // dispatch takes them all up, and is held again in the first of them
    // until free waits.
    publish({{"seq", "gate"}});
    ASSERT_TRUE(wait_entered("gate"));
    publish({{"seq", "hold"}});
    constexpr int kWaiting = 20;
    for (int i = 0; i < kWaiting; i++)
        publish({{"seq", std::to_string(i)}});
    publisher_.reset();
    hk::GObjectPtr<GDBusConnection> pinger = connect_system_bus();
    // Once the bus has seen the publisher go, it has sent the loss on.
    while (hk::test::event_bus_name_has_owner(pinger.get()))
        g_usleep(1000);
    ping_every_other_connection(pinger.get());
    {
        hk::MutexGuard guard(state.lock);
        state.go_on = true;
        g_cond_broadcast(&state.changed);
    }
    ASSERT_TRUE(wait_entered("hold"));

    // And events keep coming while free runs.
    hk::ErrorHolder error;
    PublisherPtr next(event_publisher_new(error.out()));
    ASSERT_TRUE(next) << error.message();
    struct Flood {
        EventPublisher *publisher;
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
    } flood{next.get()};
    GThread *flooder = g_thread_new(
        "flood",
        [](gpointer data) -> gpointer {
            auto *f = static_cast<Flood *>(data);
            EventPtr event = make_event({{"seq", "during free"}});
            while (!f->stop.load() && event_publisher_publish(f->publisher, event.get(), nullptr))
                f->sent++;
            return nullptr;
        },
        &flood);
    while (flood.sent.load() < 10)
        g_usleep(1000);

    state.freeing = gettid();
    state.free_begun = true;
    consumer.reset();
    flood.stop = true;
    g_thread_join(flooder);

    EXPECT_EQ(0, state.started_after_free.load()) << "callbacks started after free had begun, of "
                                                  << kWaiting << " events and a loss waiting";
    EXPECT_EQ(2, state.calls.load());
    EXPECT_EQ(0, state.losses.load());
    g_cond_clear(&state.changed);
    g_mutex_clear(&state.lock);
}

// What a callback leaves queued on the consumer's context is run by
// event_consumer_free, also when the consumer's thread stopped before it
// came round to it: here the destroy notification that GDBus queues there
// when a signal subscription made in the callback ends, as each proxy's
// does. Dropped with the context, the data it frees would be lost.
TEST_F(EventBusTest, FreeRunsWhatCallbacksLeftQueued)
{
    struct State {
        GDBusConnection *bus;
        std::atomic<bool> entered{false};
        std::atomic<bool> free_begun{false};
        std::atomic<pid_t> freeing{0};
        std::atomic<int> destroyed{0};
    };
    hk::GObjectPtr<GDBusConnection> bus = connect_system_bus();
    State state{bus.get()};
    auto callback = [](Event *event, void *user_data) {
        auto *st = static_cast<State *>(user_data);
        event_free(event);
        st->entered = true;
        // Left once the thread has been told to stop: it never comes back
        // to its context.
        wait_for_free_to_wait(st->free_begun, st->freeing);
        guint id = g_dbus_connection_signal_subscribe(
            st->bus, nullptr, "com.quelt.Test", "Nothing", "/", nullptr,
            G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
            [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
               GVariant *, gpointer) {},
            st, [](gpointer data) { static_cast<State *>(data)->destroyed++; });
        g_dbus_connection_signal_unsubscribe(st->bus, id);
    };
    ConsumerPtr consumer(event_consumer_new("TestConsumer"));
    ExpressionPtr expression(subscribe_expression_new());
    ASSERT_NE(0u, event_consumer_subscribe(consumer.get(), expression.get(), callback, &state));
    publish({{"seq", "1"}});
    while (!state.entered.load())
        g_usleep(1000);
    state.freeing = gettid();
    state.free_begun = true;
    consumer.reset();
    EXPECT_EQ(1, state.destroyed.load()) << "what the callback left queued was not run";
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    hk::test::PrivateSystemBus bus;
    return RUN_ALL_TESTS();
}
