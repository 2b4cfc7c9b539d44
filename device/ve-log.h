// Routing of the GLib log to syslog.
//
// ve_log_syslog opens the process's syslog connection (ident "hallkeeper",
// LOG_PID, facility LOG_DAEMON) and sends every g_log message of the NULL
// log domain to it, the text as formatted, with no prefix. Priorities:
//
//   G_LOG_LEVEL_ERROR     LOG_ERR
//   G_LOG_LEVEL_CRITICAL  LOG_CRIT
//   G_LOG_LEVEL_WARNING   LOG_WARNING
//   G_LOG_LEVEL_MESSAGE   LOG_NOTICE
//   G_LOG_LEVEL_INFO      LOG_INFO
//   G_LOG_LEVEL_DEBUG     LOG_DEBUG
//   user levels (256...)  LOG_ERR
//
// Every other log domain (the libraries' own lines, e.g. the event
// library's "EventBus" and GLib's) goes to the same connection at the same
// priorities, as "DOMAIN: message"; its debug and info messages only where
// G_MESSAGES_DEBUG names the domain, as with GLib's own default handler.
//
// ve_log_syslog_ident does the same under another ident, for the project's
// other daemons; the ident must live as long as the process (openlog keeps
// the pointer).
//
// ve_log_cleanup removes the handlers and closes the syslog connection.
// All return 1 when they did their work and 0 when there was none to do.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int ve_log_syslog(void);
int ve_log_syslog_ident(const char *ident);
int ve_log_cleanup(void);

#ifdef __cplusplus
}
#endif
