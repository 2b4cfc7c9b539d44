// Why a program stops, on stderr too, for whoever ran it by hand: the
// programs log to syslog, which a shell does not show and which may not be
// there at all. Under systemd stderr is the journal's stream, which has
// the syslog line already: nothing is said there.
#pragma once

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace hk
{

// Whether stderr is the journal's stream (systemd names its device and
// inode in JOURNAL_STREAM).
inline bool stderr_is_journal()
{
    const char *stream = g_getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    struct stat st = {};
    return stream && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// "PROGRAM: MESSAGE" on stderr, unless stderr is the journal's stream.
inline void say_stop_reason(const char *program, const std::string &message)
{
    if (!stderr_is_journal())
        std::fprintf(stderr, "%s: %s\n", program, message.c_str());
}

namespace detail
{

struct LibraryWarnings {
    std::mutex mutex;
    GLogFunc previous = nullptr;
    bool keeping = false;
    std::string text;
};

// Lives until the process exits: a library's thread may be logging
// through the handler while the program ends.
inline LibraryWarnings &library_warnings()
{
    static LibraryWarnings warnings;
    return warnings;
}

inline void keep_warning(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    auto &warnings = library_warnings();
    GLogFunc previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(warnings.mutex);
        previous = warnings.previous;
        constexpr size_t kMax = 4096;
        if (warnings.keeping && warnings.text.size() < kMax &&
            (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))) {
            if (!warnings.text.empty())
                warnings.text += "; ";
            warnings.text += std::string(domain ? domain : "") + ": " + (message ? message : "");
        }
    }
    previous(domain, level, message, nullptr);
}

} // namespace detail

// From now until end_library_warnings(), the warnings and worse of the
// libraries (every log domain but the program's own, which goes to its
// own handler) are kept, for a reason to stop that a library gave. Each
// line still goes on, unchanged, to the default handler set before
// (ve_log's, or GLib's own; neither takes data); ve_log_cleanup() puts
// GLib's back in place of both.
inline void keep_library_warnings()
{
    auto &warnings = detail::library_warnings();
    std::lock_guard<std::mutex> lock(warnings.mutex);
    GLogFunc previous = g_log_set_default_handler(detail::keep_warning, nullptr);
    if (previous != detail::keep_warning)
        warnings.previous = previous;
    warnings.keeping = true;
    warnings.text.clear();
}

// The lines kept since keep_library_warnings(), "DOMAIN: message", joined
// by "; ", and the end of keeping them.
inline std::string end_library_warnings()
{
    auto &warnings = detail::library_warnings();
    std::lock_guard<std::mutex> lock(warnings.mutex);
    warnings.keeping = false;
    return warnings.text;
}

} // namespace hk
