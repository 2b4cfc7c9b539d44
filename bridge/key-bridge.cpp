// The key-to-button core; see key-bridge.h.
#include "key-bridge.h"

#include "event-ptr.h"

#include <linux/input.h>

namespace
{

// Publishes the new state and records it once it has left for the bus.
bool publish_state(KeyBridge &bridge, bool down, GError **error)
{
    if (bridge.published_down == down)
        return true;
    hk::EventPtr event(event_new());
    event_set_value(event.get(), "button", bridge.button.c_str());
    event_set_value(event.get(), "pressed", down ? "1" : "0");
    if (!event_publisher_publish(bridge.publisher, event.get(), error))
        return false;
    bridge.published_down = down;
    return true;
}

} // namespace

bool key_bridge_input(KeyBridge &bridge, unsigned int type, unsigned int code, int value,
                      GError **error)
{
    if (type != EV_KEY || code != bridge.code)
        return true;
    // 2 is autorepeat; anything else is not a key's state.
    if (value != 0 && value != 1)
        return true;
    return publish_state(bridge, value == 1, error);
}

bool key_bridge_resync(KeyBridge &bridge, bool down, GError **error)
{
    return publish_state(bridge, down, error);
}

bool key_bridge_release(KeyBridge &bridge, GError **error)
{
    return publish_state(bridge, false, error);
}
