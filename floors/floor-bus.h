/* The bus steps the floors share. */
#ifndef HK_FLOOR_BUS_H
#define HK_FLOOR_BUS_H

#include <gio/gio.h>

#define FLOOR_EVENT_BUS_NAME "com.quelt.EventBus1"
#define FLOOR_EVENT_BUS_PATH "/com/quelt/EventBus1"

/* Subscribes on_event, in the thread-default main context, to the signal
 * Event of the interface NAME from the bus name NAME at PATH, and returns
 * once the match rule is in force (once a later call has been answered). */
void floor_subscribe(GDBusConnection *connection, const char *name, const char *path,
                     GDBusSignalCallback on_event);

/* Prints "ready" and runs the main loop for the process's life. */
int floor_run(void);

#endif
