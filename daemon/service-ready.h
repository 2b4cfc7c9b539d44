// Tells the service manager that the daemon is ready, by systemd's notify
// protocol, so that its unit counts as started only once the daemon hears
// the button.
#pragma once

// Sends "READY=1" to the socket that NOTIFY_SOCKET names, if it names one;
// anything else (no such variable, a socket that does not answer) is
// ignored: a daemon run by hand has no one to tell.
void service_ready();
