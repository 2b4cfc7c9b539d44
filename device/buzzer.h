// Buzzer client library: the client of "com.quelt.NVR.Buzzer", generated
// from com.quelt.NVR.Buzzer.xml. The calls used by the daemon:
//
//   dbus_buzzer_proxy_new_for_bus_sync (bus_type, flags, name, object_path,
//                                       cancellable, error)
//   dbus_buzzer_call_beep_sync (proxy, cancellable, error)
//   dbus_buzzer_call_set_alarm_sync (proxy, enabled, cancellable, error)
#pragma once

#include "dbus-buzzer.h"

#define BUZZER_BUS_NAME "com.quelt.NVR.Buzzer"
#define BUZZER_OBJECT_PATH "/com/quelt/NVR/Buzzer"
