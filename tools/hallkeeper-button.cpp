// hallkeeper-button: publishes button events on the device event bus, as
// the trusted publisher that owns "com.quelt.EventBus1".
//
//   hallkeeper-button [--button ID] [--verbose] COMMAND...
//
// Commands run in order, all from one connection:
//   press               {"button": ID, "pressed": "1"}
//   release             {"button": ID, "pressed": "0"}
//   hold MS             press, wait MS milliseconds, release
//   wait MS             wait MS milliseconds
//   event [KEY=VALUE]...  any event; the pairs that follow belong to it
#include "event-ptr.h"
#include "event.h"
#include "glib-ptr.h"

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

// Commands are first turned into a list of steps, and only when the whole command line has parsed
// does main open a publisher and run them. A mistake in the last argument therefore ends the run
// before anything is published. A Publish step carries an event and a Wait step carries a time;
// both run in list order on the one publisher. The exit status is 2 for a bad command line, 1 when
// publishing fails and 0 otherwise.
enum class Kind { Publish, Wait };

// For Wait, event is null and ms holds the time; for Publish, ms stays 0. The label is what
// --verbose prints and what a publish error names.
struct Step {
    Kind kind;
    EventPtr event;
    guint64 ms = 0;
    std::string label;
};

// Returns 2 so that a parse error can end main with "return usage(...)". A null why prints the
// help text alone.
int usage(const char *why)
{
    if (why)
        std::fprintf(stderr, "hallkeeper-button: %s\n", why);
    std::fprintf(stderr, "Usage: hallkeeper-button [--button ID] [--verbose] COMMAND...\n"
                         "Commands, run in order:\n"
                         "  press               the button goes down\n"
                         "  release             the button comes up\n"
                         "  hold MS             press, wait MS milliseconds, release\n"
                         "  wait MS             wait MS milliseconds\n"
                         "  event [KEY=VALUE]...  publish an event with these keys and values\n");
    return 2;
}

// Leaves ms untouched on failure. The limit is one day, inclusive: 86400000 passes, 86400001 does
// not.
bool parse_ms(const char *text, guint64 &ms)
{
    if (!text || !*text)
        return false;
    // strtoull sets errno on overflow but doesn't clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char *end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    // The end check refuses "5s" and "abc". The sign is tested because strtoull accepts a minus
    // and wraps the result instead of failing.
    if (errno != 0 || *end != '\0' || text[0] == '-' || value > 24ull * 3600 * 1000)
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

} // namespace

int main(int argc, char **argv)
{
    std::string button = "1";
    bool verbose = false;
    std::vector<Step> steps;

    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        guint64 ms = 0;
        if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) {
            usage(nullptr);
            return 0;
        } else if (!std::strcmp(arg, "--verbose") || !std::strcmp(arg, "-v")) {
            verbose = true;
        } else if (!std::strcmp(arg, "--button")) {
            if (++i >= argc || !*argv[i])
                return usage("--button needs an id");
            // Holds for the commands after it: "press --button 2 press" presses 1, then 2.
            button = argv[i];
        } else if (!std::strcmp(arg, "press")) {
            steps.push_back({Kind::Publish, button_event(button, "1"), 0, "press"});
        } else if (!std::strcmp(arg, "release")) {
            steps.push_back({Kind::Publish, button_event(button, "0"), 0, "release"});
        } else if (!std::strcmp(arg, "hold") || !std::strcmp(arg, "wait")) {
            if (++i >= argc || !parse_ms(argv[i], ms))
                return usage("hold and wait need a time in milliseconds");
            // "hold 200" becomes three steps: press, wait 200, release.
            bool hold = arg[0] == 'h';
            if (hold)
                steps.push_back({Kind::Publish, button_event(button, "1"), 0, "press"});
            steps.push_back({Kind::Wait, nullptr, ms, "wait"});
            if (hold)
                steps.push_back({Kind::Publish, button_event(button, "0"), 0, "release"});
        } else if (!std::strcmp(arg, "event")) {
            EventPtr event(event_new());
            std::string label = "event";
            // Looks ahead without consuming, so the first argument with no '=' is left to be read
            // as the next command. With no pairs the event goes out without keys.
            while (i + 1 < argc && std::strchr(argv[i + 1], '=')) {
                std::string pair = argv[++i];
                // Splits at the first '=': "a=b=c" gives key "a" and value "b=c", and "a=" gives
                // an empty value.
                size_t eq = pair.find('=');
                std::string key = pair.substr(0, eq);
                if (key.empty())
                    return usage("an event key may not be empty");
                event_set_value(event.get(), key.c_str(), pair.c_str() + eq + 1);
                label += " " + pair;
            }
            steps.push_back({Kind::Publish, std::move(event), 0, label});
        } else {
            return usage((std::string("unknown command: ") + arg).c_str());
        }
    }
    // Reached with options alone, such as just --verbose.
    if (steps.empty())
        return usage("no command given");

    hk::ErrorHolder error;
    PublisherPtr publisher(event_publisher_new(error.out()));
    if (!publisher) {
        std::fprintf(stderr, "hallkeeper-button: cannot publish on the event bus: %s\n",
                     error.message());
        return 1;
    }
    for (const Step &step : steps) {
        // Must come before the publish call, since a Wait step has no event; it also means waits
        // print no line.
        if (step.kind == Kind::Wait) {
            g_usleep(step.ms * 1000);
            continue;
        }
        // The first failure ends the run, and the steps after it are not sent.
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
