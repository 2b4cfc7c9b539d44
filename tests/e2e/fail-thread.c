// Preloaded into the daemon by the end-to-end tests and the VM test's
// --break requests: g_thread_try_new fails for the thread named by
// HK_FAIL_THREAD, as it would in a process at its thread limit.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <glib.h>
#include <string.h>

typedef GThread *(*thread_try_new_fn)(const gchar *, GThreadFunc, gpointer, GError **);

GThread *g_thread_try_new(const gchar *name, GThreadFunc func, gpointer data, GError **error)
{
    const char *fail = g_getenv("HK_FAIL_THREAD");
    if (fail && name && strcmp(fail, name) == 0) {
        g_set_error(error, G_THREAD_ERROR, G_THREAD_ERROR_AGAIN, "Error creating thread: %s",
                    "refused by the test");
        return NULL;
    }
    thread_try_new_fn real = (thread_try_new_fn)dlsym(RTLD_NEXT, "g_thread_try_new");
    return real(name, func, data, error);
}
