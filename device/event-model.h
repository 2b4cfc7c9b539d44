// The event library's values, as its parts share them: an event's keys and
// values, and an expression's terms.
#pragma once

#include "event.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

struct Event {
    std::map<std::string, std::string> values;
};

namespace hk::events
{

struct Term {
    std::string key;
    std::optional<std::string> value; // none: any value
};

using Terms = std::vector<Term>;

bool terms_match(const Terms &terms, const Event &event);

} // namespace hk::events

struct SubscribeExpression {
    hk::events::Terms terms;
};
