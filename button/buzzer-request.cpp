#include "buzzer-request.h"

#include "buzzer.h"
#include "glib-ptr.h"
#include "system-bus.h"

namespace hk
{

namespace
{

using BuzzerPtr = GObjectPtr<DbusBuzzer>;

// The error, if any, is not read: a buzzer that cannot be reached only
// means no sound.
BuzzerPtr make_buzzer_proxy()
{
    ErrorHolder error;
    BuzzerPtr buzzer(dbus_buzzer_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE,
                                                        BUZZER_BUS_NAME, BUZZER_OBJECT_PATH,
                                                        nullptr, error.out()));
    if (buzzer)
        system_bus_keep(g_dbus_proxy_get_connection(G_DBUS_PROXY(buzzer.get())));
    return buzzer;
}

} // namespace

void buzzer_beep()
{
    BuzzerPtr buzzer = make_buzzer_proxy();
    if (!buzzer)
        return;
    ErrorHolder error;
    dbus_buzzer_call_beep_sync(buzzer.get(), nullptr, error.out());
}

void buzzer_set_alarm(bool enabled)
{
    BuzzerPtr buzzer = make_buzzer_proxy();
    if (!buzzer)
        return;
    ErrorHolder error;
    dbus_buzzer_call_set_alarm_sync(buzzer.get(), enabled ? TRUE : FALSE, nullptr, error.out());
}

} // namespace hk
