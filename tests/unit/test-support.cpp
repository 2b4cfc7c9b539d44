/*
 * Gives tests a private D-Bus daemon, a fake device and an event bus name owner on it, a log
 * recorder and helpers that pump the main loop. PrivateSystemBus has to be built first, because
 * its constructor exports the address from which connect_system_bus makes the connections of
 * NameOwner and FakeDevice. FakeDevice answers on its own ContextThread, so a test blocked in a
 * synchronous call still gets its reply, and a mutex guards what the two threads share. run_until
 * and run_for instead drive the default context from the calling thread. Setup errors abort the
 * program through GLib assertions.
 */
#include "test-support.h"

#include <csignal>
#include <cstdlib>
#include <glib/gstdio.h>
#include <sys/prctl.h>

namespace hk::test
{

namespace
{

// The order of the interfaces matters: FakeDevice pairs them by index with kServices. No method
// has an output argument, which is why a null reply value fits them all.
const char *const kDeviceXml = R"(
<node>
  <interface name="com.quelt.NVR.Buzzer">
    <method name="Beep"/>
    <method name="SetAlarm"><arg name="enabled" type="b" direction="in"/></method>
  </interface>
  <interface name="com.quelt.LEDController">
    <method name="SetState"><arg name="state" type="s" direction="in"/></method>
  </interface>
  <interface name="com.quelt.FirmwareManager1">
    <method name="PowerOff"/>
  </interface>
</node>)";

struct Service {
    const char *name;
    const char *path;
};

// A bus of the system type on which everyone may do everything.
const char *const kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Entry i is registered with interface i of kDeviceXml, so a service added or moved here needs the
// same change there.
const Service kServices[] = {
    {"com.quelt.NVR.Buzzer", "/com/quelt/NVR/Buzzer"},
    {"com.quelt.LEDController", "/com/quelt/LEDController"},
    {"com.quelt.FirmwareManager1", "/com/quelt/FirmwareManager1"},
};

} // namespace

// Returns only once the daemon listens and the environment points at it, so connections can be
// made straight afterwards.
PrivateSystemBus::PrivateSystemBus()
{
    ErrorHolder error;
    dir_.reset(g_dir_make_tmp("hallkeeper-unit-bus-XXXXXX", error.out()));
    g_assert_no_error(error.get());
    config_.reset(g_build_filename(dir_.get(), "bus.conf", nullptr));
    GCharPtr text(g_strdup_printf(kBusConfig, dir_.get()));
    g_file_set_contents(config_.get(), text.get(), -1, error.out());
    g_assert_no_error(error.get());

    // The stdout pipe is how the daemon's address gets back to this process.
    GObjectPtr<GSubprocessLauncher> launcher(
        g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE));
    // The bus goes with the test program, however that ends.
    g_subprocess_launcher_set_child_setup(
        launcher.get(), [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
    GCharPtr config_arg(g_strconcat("--config-file=", config_.get(), nullptr));
    // With --nofork the daemon stays the direct child, so the death signal set above and the
    // forced exit in the destructor both reach it.
    daemon_.reset(g_subprocess_launcher_spawn(launcher.get(), error.out(), "dbus-daemon",
                                              "--nofork", "--print-address=1", config_arg.get(),
                                              nullptr));
    g_assert_no_error(error.get());

    // The address comes once the bus listens.
    GObjectPtr<GDataInputStream> out(
        g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_.get())));
    address_.reset(g_data_input_stream_read_line(out.get(), nullptr, nullptr, error.out()));
    g_assert_no_error(error.get());
    // End of file gives a null line without an error, for example when the daemon exits early, so
    // the error check alone would not catch it.
    g_assert_nonnull(address_.get());
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.get(), TRUE);
    // The same bus plays the device event bus.
    g_setenv("HALLKEEPER_EVENT_BUS_ADDRESS", address_.get(), TRUE);
    // A dead session address makes any use of the session bus fail rather than reach the one of
    // the logged-in user.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session_bus_socket", TRUE);
}

PrivateSystemBus::~PrivateSystemBus()
{
    g_subprocess_force_exit(daemon_.get());
    // Waiting reaps the daemon and ensures it no longer touches the directory that is emptied
    // next.
    g_subprocess_wait(daemon_.get(), nullptr, nullptr);
    g_remove(config_.get());
    // The socket, if the bus left it.
    GDir *dir = g_dir_open(dir_.get(), 0, nullptr);
    if (dir) {
        while (const gchar *name = g_dir_read_name(dir)) {
            GCharPtr path(g_build_filename(dir_.get(), name, nullptr));
            g_remove(path.get());
        }
        g_dir_close(dir);
    }
    // g_rmdir removes only an empty directory, hence the sweep before it.
    g_rmdir(dir_.get());
}

const char *PrivateSystemBus::address() const
{
    return address_.get();
}

// Opens a new connection on each call instead of GLib's shared one, so each caller has its own
// unique name and can close its connection without cutting off the others.
GObjectPtr<GDBusConnection> connect_system_bus()
{
    ErrorHolder error;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
    g_assert_no_error(error.get());
    GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
    g_assert_no_error(error.get());
    // Losing the bus must not end the test process.
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    return connection;
}

bool event_bus_name_has_owner(GDBusConnection *connection)
{
    ErrorHolder error;
    GVariantPtr reply(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "com.quelt.EventBus1"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    g_assert_no_error(error.get());
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

// Returns the bus's own reply code: 1 means the caller became the owner, while 3 means that the
// name is taken and the flags forbade queueing.
guint32 request_event_bus_name(GDBusConnection *connection, guint32 flags)
{
    ErrorHolder error;
    GVariantPtr reply(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "com.quelt.EventBus1", flags), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    g_assert_no_error(error.get());
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    return result;
}

// A reply other than expected_reply aborts, so a test can also set up a connection that is meant
// to be queued or refused.
NameOwner::NameOwner(guint32 flags, guint32 expected_reply) : connection_(connect_system_bus())
{
    g_assert_cmpuint(request_event_bus_name(connection_.get(), flags), ==, expected_reply);
}

NameOwner::~NameOwner()
{
    close();
}

const char *NameOwner::unique_name() const
{
    return g_dbus_connection_get_unique_name(connection_.get());
}

// Broadcasts the map as one signal, with a null destination. The builder has a fixed type, so an
// empty map is sent as an empty dictionary.
void NameOwner::publish(const std::map<std::string, std::string> &values)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const auto &[key, value] : values)
        g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
    ErrorHolder error;
    g_dbus_connection_emit_signal(connection_.get(), nullptr, "/com/quelt/EventBus1",
                                  "com.quelt.EventBus1", "Event",
                                  g_variant_new("(a{ss})", &builder), error.out());
    g_assert_no_error(error.get());
    // Emitting only queues the message; the flush has it written out before publish returns.
    g_dbus_connection_flush_sync(connection_.get(), nullptr, error.out());
    g_assert_no_error(error.get());
}

// Gives up the name but keeps the connection and its unique name, whereas close loses both. Only a
// failed call aborts; the bus's reply code is not examined.
void NameOwner::release_name()
{
    ErrorHolder error;
    GVariantPtr reply(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", "com.quelt.EventBus1"), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    g_assert_no_error(error.get());
}

// The check lets a test close early and the destructor call this again. The bus drops the names of
// a closed connection.
void NameOwner::close()
{
    if (!g_dbus_connection_is_closed(connection_.get()))
        g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

// The context exists before the thread does, so sources can be attached to it ahead of start.
ContextThread::ContextThread(const char *name) : name_(name), context_(g_main_context_new()) {}

ContextThread::~ContextThread()
{
    // The thread iterates the context until it is joined, so the reference is dropped only after
    // stop.
    stop();
    g_main_context_unref(context_);
}

// Clearing the flag allows a start after a stop. A running thread has to be stopped first, since
// thread_ is overwritten.
void ContextThread::start()
{
    g_atomic_int_set(&stopping_, 0);
    thread_ = g_thread_new(name_.c_str(), thread_main, this);
}

void ContextThread::stop()
{
    if (!thread_)
        return;
    g_atomic_int_set(&stopping_, 1);
    // The flag is set before the wakeup: a thread blocked in its iteration then returns, sees 1
    // and leaves the loop. Without the wakeup the join could wait forever.
    g_main_context_wakeup(context_);
    g_thread_join(thread_);
    thread_ = nullptr;
}

gpointer ContextThread::thread_main(gpointer data)
{
    auto *self = static_cast<ContextThread *>(data);
    g_main_context_push_thread_default(self->context_);
    while (!g_atomic_int_get(&self->stopping_))
        g_main_context_iteration(self->context_, TRUE);
    g_main_context_pop_thread_default(self->context_);
    return nullptr;
}

// Objects are registered before the names are requested, so whoever finds a name on the bus also
// finds its object.
FakeDevice::FakeDevice()
{
    g_mutex_init(&lock_);
    connection_ = connect_system_bus();

    ErrorHolder error;
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kDeviceXml, error.out());
    g_assert_no_error(error.get());
    static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};

    // Method calls are dispatched on the context that is the thread-default
    // when the object is registered.
    g_main_context_push_thread_default(thread_.context());
    for (size_t i = 0; i < G_N_ELEMENTS(kServices); i++) {
        guint id = g_dbus_connection_register_object(connection_.get(), kServices[i].path,
                                                     node->interfaces[i], &vtable, this, nullptr,
                                                     error.out());
        g_assert_no_error(error.get());
        registrations_.push_back(id);
    }
    g_main_context_pop_thread_default(thread_.context());
    // Each registration keeps its own reference to its interface description, so the node can go.
    g_dbus_node_info_unref(node);

    for (const Service &service : kServices) {
        GVariantPtr reply(g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", service.name, 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
        g_assert_no_error(error.get());
    }
    // Calls that arrived earlier have waited in the context and are dispatched from here on.
    thread_.start();
}

// Order matters: held callers get their answer first, then the thread is joined so that no handler
// is running when the objects are unregistered, and the mutex goes last.
FakeDevice::~FakeDevice()
{
    answer_held();
    thread_.stop();
    for (guint id : registrations_)
        g_dbus_connection_unregister_object(connection_.get(), id);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    connection_.reset();
    g_mutex_clear(&lock_);
}

// Runs on the device thread. The call is recorded before it is answered, so a caller that has its
// reply will find the call in calls().
void FakeDevice::on_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                const gchar *method_name, GVariant *parameters,
                                GDBusMethodInvocation *invocation, gpointer user_data)
{
    auto *self = static_cast<FakeDevice *>(user_data);
    Reply reply = Reply::Ok;
    {
        MutexGuard guard(self->lock_);
        // Printed without type annotations: SetAlarm with true is stored as "(true,)" and a call
        // without arguments as "()".
        GCharPtr args(g_variant_print(parameters, FALSE));
        self->calls_.push_back({method_name, args.get(), g_get_monotonic_time()});
        auto it = self->replies_.find(method_name);
        // A method without an entry from set_reply keeps the default, Ok.
        if (it != self->replies_.end())
            reply = it->second;
    }
    if (reply == Reply::Held) {
        MutexGuard guard(self->lock_);
        self->held_.push_back(invocation); // answered later, by answer_held
    } else if (reply == Reply::Error) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "com.quelt.Error.Failed",
            (std::string(method_name) + " is out of order").c_str());
    } else {
        // Null stands for an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

// Holds for later calls of the method until it is set again; invocations already held are
// unaffected.
void FakeDevice::set_reply(const std::string &method, Reply reply)
{
    MutexGuard guard(lock_);
    replies_[method] = reply;
}

void FakeDevice::answer_held()
{
    std::vector<GDBusMethodInvocation *> held;
    {
        MutexGuard guard(lock_);
        // Swapping under the lock leaves held_ empty, so each invocation is answered once and a
        // second call finds nothing. The replies go out with the lock released.
        held.swap(held_);
    }
    // Returning a value takes over the invocation's one reference.
    for (GDBusMethodInvocation *invocation : held)
        g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Returns a copy, since the device thread may append while the caller reads.
std::vector<FakeDevice::Call> FakeDevice::calls() const
{
    MutexGuard guard(lock_);
    return calls_;
}

// Filters the copy made by calls(), which takes the lock; locking here as well would deadlock, as
// a GMutex is not recursive.
std::vector<FakeDevice::Call> FakeDevice::calls(const std::string &method) const
{
    std::vector<Call> result;
    for (const Call &call : calls()) {
        if (call.method == method)
            result.push_back(call);
    }
    return result;
}

std::vector<std::string> FakeDevice::methods() const
{
    std::vector<std::string> result;
    for (const Call &call : calls())
        result.push_back(call.method);
    return result;
}

// Forgets recorded calls only; the chosen replies and held invocations stay.
void FakeDevice::clear()
{
    MutexGuard guard(lock_);
    calls_.clear();
}

// Catches messages logged without a domain. The flag bits are in the mask so that fatal and
// recursive messages arrive here too. GLib keeps the pointer to this object until the destructor
// removes the handler.
LogCapture::LogCapture()
{
    g_mutex_init(&lock_);
    handler_id_ = g_log_set_handler(
        nullptr,
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        handler, this);
}

LogCapture::~LogCapture()
{
    g_log_remove_handler(nullptr, handler_id_);
    g_mutex_clear(&lock_);
}

// Runs on whichever thread logs, hence the lock.
void LogCapture::handler(const gchar *, GLogLevelFlags level, const gchar *message,
                         gpointer user_data)
{
    auto *self = static_cast<LogCapture *>(user_data);
    MutexGuard guard(self->lock_);
    // The mask strips the flags, so a fatal warning, 16 | 2 = 18, is stored as 16 and compares
    // equal to G_LOG_LEVEL_WARNING. A null message becomes an empty string.
    self->entries_.push_back(
        {static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), message ? message : ""});
}

std::vector<LogCapture::Entry> LogCapture::entries() const
{
    MutexGuard guard(lock_);
    return entries_;
}

// Checks the condition before the time, so one that already holds returns true without dispatching
// anything, even with a timeout of 0.
bool run_until(const std::function<bool()> &done, int timeout_ms)
{
    // Widening before the multiplication keeps long timeouts from overflowing an int; 2000 ms
    // becomes 2000000 microseconds.
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (!done()) {
        if (g_get_monotonic_time() >= deadline)
            return done();
        // Wakes at least every 10 ms to look again.
        GSource *tick = g_timeout_source_new(10);
        g_source_set_callback(
            tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        // Another source may have ended the iteration, leaving the tick attached; destroying it
        // keeps ticks from piling up in the context.
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    return true;
}

// Dispatches events for the whole period. The limit is a second longer, so the end time decides:
// for 50 ms the condition holds at 50, well before 1050.
void run_for(int ms)
{
    gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
    run_until([end] { return g_get_monotonic_time() >= end; }, ms + 1000);
}

} // namespace hk::test
