// Support for the unit tests: a private bus acting as the system bus, fake
// device services that record every call, GLib log capture and main-loop
// helpers.
#pragma once

#include "glib-ptr.h"

#include <functional>
#include <gio/gio.h>
#include <map>
#include <string>
#include <vector>

namespace hk::test
{

// Starts a private dbus-daemon of the system type and points the system
// bus at it, before any connection to the system bus is made; the session
// bus is pointed nowhere, so that a call that goes there by mistake fails.
// One per test program.
class PrivateSystemBus
{
  public:
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus &) = delete;
    PrivateSystemBus &operator=(const PrivateSystemBus &) = delete;

    const char *address() const;

  private:
    GCharPtr dir_;
    GCharPtr config_;
    GObjectPtr<GSubprocess> daemon_;
    GCharPtr address_;
};

// A thread of its own that runs a main context, pushed as its
// thread-default, from start() until stop(): objects registered on the
// context answer while the test blocks the main thread in a synchronous
// call.
class ContextThread
{
  public:
    explicit ContextThread(const char *name);
    ~ContextThread();
    ContextThread(const ContextThread &) = delete;
    ContextThread &operator=(const ContextThread &) = delete;

    GMainContext *context() const { return context_; }
    void start();
    // Waits for the thread to return; does nothing when it is not running.
    void stop();

  private:
    static gpointer thread_main(gpointer data);

    std::string name_;
    GMainContext *context_;
    GThread *thread_ = nullptr;
    gint stopping_ = 0;
};

// The buzzer, the LED controller and the firmware manager, served from a
// thread of their own on one private connection, so that they answer while
// the code under test blocks the main thread in a synchronous call.
class FakeDevice
{
  public:
    struct Call {
        std::string method;
        std::string args; // the parameters, printed by g_variant_print
        gint64 time;      // g_get_monotonic_time
    };

    // Held: the call is logged and left unanswered until answer_held().
    enum class Reply { Ok, Error, Held };

    FakeDevice();
    ~FakeDevice();
    FakeDevice(const FakeDevice &) = delete;
    FakeDevice &operator=(const FakeDevice &) = delete;

    // How the method ("Beep", "SetAlarm", "SetState", "PowerOff") answers
    // from now on. Errors are com.quelt.Error.Failed with the message
    // "<method> is out of order".
    void set_reply(const std::string &method, Reply reply);

    // Answers the calls held so far (each with success); also done when the
    // device goes.
    void answer_held();

    std::vector<Call> calls() const;
    std::vector<Call> calls(const std::string &method) const;
    std::vector<std::string> methods() const;
    void clear();

  private:
    static void on_method_call(GDBusConnection *connection, const gchar *sender,
                               const gchar *object_path, const gchar *interface_name,
                               const gchar *method_name, GVariant *parameters,
                               GDBusMethodInvocation *invocation, gpointer user_data);
    ContextThread thread_{"fake-device"};
    GObjectPtr<GDBusConnection> connection_;
    std::vector<guint> registrations_;
    mutable GMutex lock_;
    std::vector<Call> calls_;
    std::map<std::string, Reply> replies_;
    std::vector<GDBusMethodInvocation *> held_; // each one's reference is ours
};

// Collects the GLib log of the NULL domain while it lives.
class LogCapture
{
  public:
    struct Entry {
        GLogLevelFlags level;
        std::string message;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<Entry> entries() const;

  private:
    static void handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                        gpointer user_data);
    guint handler_id_;
    mutable GMutex lock_;
    std::vector<Entry> entries_;
};

// Iterates the default main context until done() holds or timeout_ms has
// passed; returns done().
bool run_until(const std::function<bool()> &done, int timeout_ms);

// Iterates the default main context for about ms milliseconds.
void run_for(int ms);

// A connection of its own to the system bus.
GObjectPtr<GDBusConnection> connect_system_bus();

// A publisher of button events on a connection of its own, made with GIO
// rather than with the event library, so that a test can lose the name in
// every way a publisher can: by releasing it, by closing its connection,
// or by letting another connection take it over.
class NameOwner
{
  public:
    // RequestName flags.
    static constexpr guint32 kAllowReplacement = 1;
    static constexpr guint32 kReplaceExisting = 2;
    static constexpr guint32 kDoNotQueue = 4;

    // Asks for com.quelt.EventBus1 with these flags; the test fails when
    // the bus driver's reply is not the one expected (1: the owner, 2:
    // queued for the name).
    explicit NameOwner(guint32 flags = kDoNotQueue, guint32 expected_reply = 1);
    ~NameOwner();
    NameOwner(const NameOwner &) = delete;
    NameOwner &operator=(const NameOwner &) = delete;

    GDBusConnection *connection() const { return connection_.get(); }
    const char *unique_name() const;

    // Broadcasts an event and waits until it has left for the bus.
    void publish(const std::map<std::string, std::string> &values);
    void release_name();
    void close();

  private:
    GObjectPtr<GDBusConnection> connection_;
};

// Whether a connection owns com.quelt.EventBus1, asked on this one.
bool event_bus_name_has_owner(GDBusConnection *connection);

// RequestName of com.quelt.EventBus1 on the connection: the bus driver's
// reply (1: owner, 2: queued, 3: exists, 4: already owner).
guint32 request_event_bus_name(GDBusConnection *connection, guint32 flags);

} // namespace hk::test
