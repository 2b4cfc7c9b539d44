// What every GLib log text of the daemon shares.
#pragma once

#include <glib.h>

namespace hk
{

// Filled into the leading "%s" of the daemon's GLib log texts.
inline constexpr const char *log_prefix = "";

// The daemon's failure level: the first user-defined GLib log level (256).
inline constexpr GLogLevelFlags log_level_failure =
    static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);

} // namespace hk
