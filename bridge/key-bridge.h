// The key-to-button core of hallkeeper-keys: turns what the input device
// reports about one key into button events on the device event bus.
//
// The bridge publishes changes only, relative to what it published last,
// which starts as "up":
//   - the key going down (value 1) publishes {"button": ID, "pressed": "1"},
//     the key coming up (value 0) {"button": ID, "pressed": "0"};
//   - autorepeat (value 2), other keys and other event types publish
//     nothing, and neither does a second down or up in a row;
//   - after the kernel dropped events, the key's true state is published
//     when it differs from the last one published;
//   - when the device goes away, or the bridge stops, while the key is
//     down, the release is published: power-off can never be armed by a
//     key that is no longer there.
// A key that is already down when its device is opened is not published:
// the bridge did not see it go down, and a press is never invented.
#pragma once

#include "event.h"

#include <glib.h>
#include <string>

struct KeyBridge {
    unsigned int code = 0;               // the key (EV_KEY code)
    std::string button;                  // the button id published
    EventPublisher *publisher = nullptr; // not owned
    bool published_down = false;         // what subscribers were told last
};

// An input event read from the device. False, with error set, only when
// publishing failed.
bool key_bridge_input(KeyBridge &bridge, unsigned int type, unsigned int code, int value,
                      GError **error);

// The key's true state after a resynchronisation.
bool key_bridge_resync(KeyBridge &bridge, bool down, GError **error);

// The device went away, or the bridge stops: a key published as down is
// released.
bool key_bridge_release(KeyBridge &bridge, GError **error);
