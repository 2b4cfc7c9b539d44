// Fuzzes the button callback with arbitrary events: the input is split at
// NUL bytes into keys and values, alternately. There is no bus, so buzzer
// requests fail at once; pending timers are removed after each input.
#include "button-monitor.h"
#include "event.h"

#include <glib.h>
#include <stddef.h>
#include <stdint.h>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/hallkeeper-fuzz-bus", TRUE);
    g_log_set_handler(
        nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK),
        [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    // Several events per input: each segment between '\x01' bytes is one.
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\x01', start);
        if (end == std::string::npos)
            end = input.size();
        std::string segment = input.substr(start, end - start);
        Event *event = event_new();
        size_t pos = 0;
        while (pos < segment.size()) {
            size_t key_end = segment.find('\0', pos);
            if (key_end == std::string::npos)
                key_end = segment.size();
            size_t value_end =
                key_end < segment.size() ? segment.find('\0', key_end + 1) : std::string::npos;
            if (value_end == std::string::npos)
                value_end = segment.size();
            std::string key = segment.substr(pos, key_end - pos);
            std::string value = key_end < segment.size()
                                    ? segment.substr(key_end + 1, value_end - key_end - 1)
                                    : "";
            event_set_value(event, key.c_str(), value.c_str());
            pos = value_end + 1;
        }
        button_event_cb(event, nullptr);
        start = end + 1;
    }
    release_button_events();
    return 0;
}
