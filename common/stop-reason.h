// Why a program stops, on stderr too, for whoever ran it by hand: the
// programs log to syslog, which a shell does not show and which may not be
// there at all. Under systemd stderr is the journal's stream, which has
// the syslog line already: nothing is said there.
#pragma once

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

} // namespace hk
