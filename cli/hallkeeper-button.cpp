// hallkeeper-button: publishes button events on the device event bus, as
// the trusted publisher that owns "com.quelt.EventBus1".
//
//   hallkeeper-button [--button ID] [--verbose] COMMAND...
//
// Commands run in order, all from one connection:
//   press               {"button": ID, "pressed": "1"}
//   release             {"button": ID, "pressed": "0"}
//   hold MS             press, wait MS milliseconds, release
//   wait MS             wait MS milliseconds (at most one day)
//   event [KEY=VALUE]...  any event; the pairs that follow belong to it
#include "event-bus.h"
#include "event-ptr.h"
#include "event.h"
#include "glib-ptr.h"

#ifndef HK_EVENT_BUS_SOCKET
#error "HK_EVENT_BUS_SOCKET names the event bus socket of the device"
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using hk::EventPtr;
using hk::PublisherPtr;

enum class Kind { Publish, Wait };

struct Step {
    Kind kind;
    EventPtr event;
    guint64 ms = 0;
    std::string label;
};

constexpr guint64 kMaxMs = 24ull * 3600 * 1000; // one day

const char kUsage[] =
    "Usage: hallkeeper-button [--button ID] [--verbose] COMMAND...\n"
    "Publishes button events on the device event bus, as the owner of\n"
    "com.quelt.EventBus1. A press not released before the tool exits is dropped.\n"
    "The bus: " HK_EVENT_BUS_SOCKET ", or the address in HALLKEEPER_EVENT_BUS_ADDRESS.\n"
    "Root may publish there; another user needs the group hallkeeper-events and a\n"
    "policy file in /etc/hallkeeper/event-bus.d/ that lets it own the name.\n"
    "\n"
    "Commands, run in order:\n"
    "  press               the button goes down\n"
    "  release             the button comes up\n"
    "  hold MS             press, wait MS milliseconds, release\n"
    "  wait MS             wait MS milliseconds (at most 86400000, one day)\n"
    "  event [KEY=VALUE]...  publish an event with these keys and values\n"
    "\n"
    "Options:\n"
    "  --button ID         the button of the press, release and hold commands\n"
    "                      after it (default 1)\n"
    "  -v, --verbose       print each event as it is published\n"
    "  -h, --help          print this help and exit\n";

// Wrong usage: the reason, then the usage, on stderr; status 2.
int usage_error(const std::string &why)
{
    std::fprintf(stderr, "hallkeeper-button: %s\n%s", why.c_str(), kUsage);
    return 2;
}

bool parse_ms(const char *text, guint64 &ms)
{
    // Digits only: strtoull would take a sign or leading blanks.
    if (!text || !g_ascii_isdigit(text[0]))
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > kMaxMs)
        return false;
    ms = value;
    return true;
}

EventPtr button_event(const std::string &button, const char *pressed)
{
    EventPtr event(event_new());
    event_set_value(event.get(), "button", button.c_str());
    event_set_value(event.get(), "pressed", pressed);
    return event;
}

// Whether the bus turned the publisher away: the socket's permissions,
// the bus's policy on who may connect (it closes the connection), or on
// who may own the name.
bool refused(const GError *error)
{
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED);
}

// The failure to become the publisher, with the address tried, where it
// came from and, when the bus refused, who may publish.
int publisher_failure(const GError *error)
{
    const char *from = g_getenv("HALLKEEPER_EVENT_BUS_ADDRESS");
    std::fprintf(stderr, "hallkeeper-button: cannot publish on the event bus at %s (%s): %s\n",
                 hk::event_bus::address(),
                 from && *from ? "from HALLKEEPER_EVENT_BUS_ADDRESS"
                               : "the device's; HALLKEEPER_EVENT_BUS_ADDRESS names another",
                 error ? error->message : "unknown error");
    if (refused(error))
        std::fprintf(stderr, "hallkeeper-button: only root may publish there, or a user of the "
                             "group hallkeeper-events\nthat a policy file in "
                             "/etc/hallkeeper/event-bus.d/ lets own com.quelt.EventBus1\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string button = "1";
    bool verbose = false;
    std::vector<Step> steps;

    // Set by an event command: a word after it that is no command is a
    // pair without its "=".
    bool after_event = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        guint64 ms = 0;
        bool event_before = after_event;
        after_event = false;
        if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!std::strcmp(arg, "--verbose") || !std::strcmp(arg, "-v")) {
            verbose = true;
        } else if (!std::strcmp(arg, "--button")) {
            if (++i >= argc || !*argv[i])
                return usage_error("--button needs an id");
            button = argv[i];
        } else if (!std::strcmp(arg, "press")) {
            steps.push_back({Kind::Publish, button_event(button, "1"), 0, "press"});
        } else if (!std::strcmp(arg, "release")) {
            steps.push_back({Kind::Publish, button_event(button, "0"), 0, "release"});
        } else if (!std::strcmp(arg, "hold") || !std::strcmp(arg, "wait")) {
            if (++i >= argc)
                return usage_error(std::string(arg) +
                                   " needs a time in milliseconds, 0 to 86400000 (one day)");
            if (!parse_ms(argv[i], ms))
                return usage_error(std::string(arg) + " " + argv[i] +
                                   ": the time must be milliseconds, 0 to 86400000 (one day)");
            bool hold = arg[0] == 'h';
            if (hold)
                steps.push_back({Kind::Publish, button_event(button, "1"), 0, "press"});
            steps.push_back({Kind::Wait, nullptr, ms, "wait"});
            if (hold)
                steps.push_back({Kind::Publish, button_event(button, "0"), 0, "release"});
        } else if (!std::strcmp(arg, "event")) {
            EventPtr event(event_new());
            std::string label = "event";
            while (i + 1 < argc && std::strchr(argv[i + 1], '=')) {
                std::string pair = argv[++i];
                size_t eq = pair.find('=');
                std::string key = pair.substr(0, eq);
                if (key.empty())
                    return usage_error("an event key may not be empty: " + pair);
                event_set_value(event.get(), key.c_str(), pair.c_str() + eq + 1);
                label += " " + pair;
            }
            steps.push_back({Kind::Publish, std::move(event), 0, label});
            after_event = true;
        } else if (arg[0] == '-') {
            return usage_error(std::string("unknown option: ") + arg);
        } else if (event_before) {
            return usage_error(std::string("event: '") + arg +
                               "' is neither a KEY=VALUE pair nor a command");
        } else {
            return usage_error(std::string("unknown command: ") + arg);
        }
    }
    if (steps.empty())
        return usage_error("no command given");

    hk::ErrorHolder error;
    PublisherPtr publisher(event_publisher_new(error.out()));
    if (!publisher)
        return publisher_failure(error.get());
    for (const Step &step : steps) {
        if (step.kind == Kind::Wait) {
            g_usleep(step.ms * 1000);
            continue;
        }
        if (!event_publisher_publish(publisher.get(), step.event.get(), error.out())) {
            std::fprintf(stderr, "hallkeeper-button: cannot publish %s: %s\n", step.label.c_str(),
                         error.message());
            return 1;
        }
        // Each line as its event goes out, also into a pipe: a caller may
        // wait for a press before it acts.
        if (verbose) {
            std::printf("%s\n", step.label.c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
