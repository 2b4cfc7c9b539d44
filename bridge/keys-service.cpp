// What hallkeeper-keys does as a service; see keys-service.h.
#include "keys-service.h"

#include "glib-ptr.h"
#include "hallkeeper-log.h"

#include <libevdev/libevdev.h>

#include <cerrno>
#include <cstdlib>

int keys_become_publisher(hk::PublisherPtr &publisher)
{
    hk::ErrorHolder error;
    publisher.reset(event_publisher_new(error.out()));
    if (publisher)
        return kExitOk;
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_EXISTS)) {
        // Another publisher serves the button here: nothing to do, and no
        // restart (RestartPreventExitStatus=).
        g_info("Another publisher owns " EVENT_BUS_NAME "; hallkeeper-keys is not needed here");
        return kExitNameOwned;
    }
    g_log(nullptr, hk::log_level_failure, "Cannot publish on the event bus: %s", error.message());
    return kExitFailure;
}

bool keys_parse_key(const char *text, unsigned int &code, std::string &name)
{
    if (!text || !*text)
        return false;
    int named = libevdev_event_code_from_name(EV_KEY, text);
    if (named >= 0) {
        code = static_cast<unsigned int>(named);
        name = text;
        return true;
    }
    if (text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long number = std::strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0' || number > KEY_MAX)
        return false;
    code = static_cast<unsigned int>(number);
    const char *known = libevdev_event_code_get_name(EV_KEY, code);
    name = known ? known : "key " + std::to_string(code);
    return true;
}
