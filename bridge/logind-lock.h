// logind's power-key inhibitor lock.
//
// On a systemd system logind acts on KEY_POWER itself (HandlePowerKey=,
// poweroff by default). While hallkeeper-keys publishes the key, it holds
// logind's "handle-power-key" lock in block mode, so that logind leaves the
// key to Hallkeeper. The lock lasts as long as the descriptor logind
// returns stays open.
#pragma once

#include <gio/gio.h>

// Asks logind for the lock on bus. The lock's descriptor, or -1 when there
// is no lock: logind is not on the bus (logged at debug level) or refused
// it (one line; a warning unless grabbed: the bridge takes its devices for
// itself, so logind does not see the key anyway). The caller closes the
// descriptor to give the lock up.
//
// logind grants the lock to root, and to others as polkit allows
// (org.freedesktop.login1.inhibit-handle-power-key). It also names
// CAP_SYS_BOOT, but over dbus-daemon it cannot see a caller's
// capabilities and falls back to the caller's uid: without polkit, only
// root gets the lock.
int logind_take_power_key_lock(GDBusConnection *bus, bool grabbed);
