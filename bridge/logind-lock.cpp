// logind's power-key inhibitor lock; see logind-lock.h.
#include "logind-lock.h"

#include "glib-ptr.h"

#include <gio/gunixfdlist.h>

// Makes one blocking Inhibit call to logind and turns the reply into a descriptor the caller owns,
// with each failure logged here and returned as -1.
int logind_take_power_key_lock(GDBusConnection *bus, bool grabbed)
{
    hk::ErrorHolder error;
    GUnixFDList *fds = nullptr;
    // The call waits up to GDBus's default timeout and cannot be cancelled. A reply of any type
    // but "(h)" comes back as an error, which the unpacking below relies on.
    hk::GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit",
        g_variant_new("(ssss)", "handle-power-key", "Hallkeeper",
                      "The power button belongs to Hallkeeper", "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &fds, nullptr, error.out()));
    hk::GObjectPtr<GUnixFDList> owned_fds(fds);
    if (!reply) {
        if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
            g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
            g_debug("logind is not on the bus: no power-key lock to take");
            return -1;
        }
        if (grabbed)
            g_info("logind refused its power-key lock (%s); it does not see the key, which "
                   "hallkeeper-keys takes for itself",
                   error.message());
        else
            g_warning("logind refused its power-key lock, and may act on the key too: %s",
                      error.message());
        return -1;
    }
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    // The "h" value is an index into the descriptor list, not a descriptor: 0 means the list's
    // first entry. g_unix_fd_list_get returns a duplicate, so the lock outlives the list, which
    // closes its own copy when freed.
    int fd = owned_fds ? g_unix_fd_list_get(owned_fds.get(), index, error.out()) : -1;
    if (fd < 0) {
        g_warning("logind's power-key lock came without its descriptor: %s", error.message());
        return -1;
    }
    g_info("Holding logind's power-key lock");
    return fd;
}
