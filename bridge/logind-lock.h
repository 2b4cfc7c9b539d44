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
// it (one warning). The caller closes the descriptor to give the lock up.
int logind_take_power_key_lock(GDBusConnection *bus);
