// systemd's notify protocol, the one message the daemon sends; see
// service-ready.h.
#include "service-ready.h"

#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

void service_ready()
{
    const char *path = g_getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@'))
        return;
    size_t length = std::strlen(path);
    struct sockaddr_un address = {};
    // The longest path taken is one byte short of sun_path, 107 characters where it holds 108, so
    // the zeroed address still ends the name with a null byte.
    if (length >= sizeof(address.sun_path))
        return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@')
        address.sun_path[0] = '\0'; // an abstract socket
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    static const char kReady[] = "READY=1";
    // The address length stops at the name's last byte: in an abstract name, trailing zeros would
    // count and name another socket.
    sendto(fd, kReady, sizeof(kReady) - 1, MSG_NOSIGNAL,
           reinterpret_cast<const struct sockaddr *>(&address),
           static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length));
    close(fd);
}
