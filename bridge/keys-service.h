// What hallkeeper-keys does as a service: its exit statuses, becoming the
// publisher of button events, and parsing its key.
#pragma once

#include "event-ptr.h"

#include <string>

// Exit statuses. The unit restarts the bridge after every one but
// kExitUsage and kExitNameOwned (RestartPreventExitStatus=).
enum KeysExit {
    kExitOk = 0,        // stopped by SIGTERM or SIGINT
    kExitFailure = 1,   // the bus cannot be reached, or publishing failed
    kExitUsage = 2,     // bad command line
    kExitNameOwned = 3, // another publisher owns com.quelt.EventBus1
};

// Becomes the owner of com.quelt.EventBus1. kExitOk with publisher set, or
// the exit status with its one log line said.
int keys_become_publisher(hk::PublisherPtr &publisher);

// A key given as a name (KEY_POWER, BTN_0) or as a number (116, 0x74).
// False when it names no key.
bool keys_parse_key(const char *text, unsigned int &code, std::string &name);
