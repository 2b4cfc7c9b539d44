// Routing of the GLib log to syslog; see ve-log.h.
#include "ve-log.h"

#include <glib.h>
#include <syslog.h>

namespace
{

constexpr const char *kIdent = "hallkeeper";

guint handler_id = 0;
GLogFunc previous_default = nullptr; // GLib's own, whose data is NULL

int syslog_priority(GLogLevelFlags level)
{
    if (level & G_LOG_LEVEL_ERROR)
        return LOG_ERR;
    if (level & G_LOG_LEVEL_CRITICAL)
        return LOG_CRIT;
    if (level & G_LOG_LEVEL_WARNING)
        return LOG_WARNING;
    if (level & G_LOG_LEVEL_MESSAGE)
        return LOG_NOTICE;
    if (level & G_LOG_LEVEL_INFO)
        return LOG_INFO;
    if (level & G_LOG_LEVEL_DEBUG)
        return LOG_DEBUG;
    return LOG_ERR;
}

void syslog_handler(const gchar *, GLogLevelFlags level, const gchar *message, gpointer)
{
    syslog(syslog_priority(level), "%s", message ? message : "");
}

// The other log domains: the libraries' own lines, such as the event
// library's ("EventBus") and GLib's, go to the same connection with their
// domain in front. Their debug and info lines only where G_MESSAGES_DEBUG
// asks for them, as with GLib's own handler.
void library_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    if (g_log_writer_default_would_drop(level, domain))
        return;
    syslog(syslog_priority(level), "%s: %s", domain ? domain : "", message ? message : "");
}

} // namespace

extern "C" {

int ve_log_syslog(void)
{
    return ve_log_syslog_ident(kIdent);
}

int ve_log_syslog_ident(const char *ident)
{
    if (handler_id != 0 || !ident)
        return 0;
    openlog(ident, LOG_PID, LOG_DAEMON);
    handler_id = g_log_set_handler(
        nullptr,
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        syslog_handler, nullptr);
    previous_default = g_log_set_default_handler(library_handler, nullptr);
    return 1;
}

int ve_log_cleanup(void)
{
    if (handler_id == 0)
        return 0;
    g_log_remove_handler(nullptr, handler_id);
    handler_id = 0;
    g_log_set_default_handler(previous_default, nullptr);
    previous_default = nullptr;
    closelog();
    return 1;
}

} // extern "C"
