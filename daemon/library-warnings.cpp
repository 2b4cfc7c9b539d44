#include "library-warnings.h"

#include <glib.h>

#include <mutex>

namespace hk
{

namespace
{

struct LibraryWarnings {
    std::mutex mutex;
    GLogFunc previous = nullptr;
    std::string text;
};

// Never destroyed before the process ends: a library's thread may still be
// in the handler while the program ends.
LibraryWarnings &library_warnings()
{
    static LibraryWarnings warnings;
    return warnings;
}

void keep_warning(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    auto &warnings = library_warnings();
    GLogFunc previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(warnings.mutex);
        previous = warnings.previous;
        constexpr size_t kMax = 4096;
        if (warnings.text.size() < kMax &&
            (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))) {
            if (!warnings.text.empty())
                warnings.text += "; ";
            warnings.text += std::string(domain ? domain : "") + ": " + (message ? message : "");
        }
    }
    (previous ? previous : g_log_default_handler)(domain, level, message, nullptr);
}

} // namespace

void keep_library_warnings()
{
    auto &warnings = library_warnings();
    std::lock_guard<std::mutex> lock(warnings.mutex);
    GLogFunc previous = g_log_set_default_handler(keep_warning, nullptr);
    if (previous != keep_warning)
        warnings.previous = previous;
    warnings.text.clear();
}

std::string end_library_warnings()
{
    auto &warnings = library_warnings();
    std::lock_guard<std::mutex> lock(warnings.mutex);
    // A line logged from now on goes to the handler before, even from a
    // thread that picked this one up a moment ago.
    g_log_set_default_handler(warnings.previous ? warnings.previous : g_log_default_handler,
                              nullptr);
    std::string text;
    text.swap(warnings.text);
    return text;
}

} // namespace hk
