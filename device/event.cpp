// Events and subscription expressions, and their form on the wire; the
// contract is written down in event.h.
#include "event-model.h"
#include "event-private.h"

#include <memory>

namespace hk::events
{

// Terms are joined by AND and the first that fails ends the loop. With the terms button="1" and
// pressed with any value, {button: 1, pressed: 0} matches, while {button: 1} fails at the lookup
// of pressed.
bool terms_match(const Terms &terms, const Event &event)
{
    for (const Term &term : terms) {
        auto it = event.values.find(term.key);
        if (it == event.values.end())
            return false;
        if (term.value && it->second != *term.value)
            return false;
    }
    return true;
}

} // namespace hk::events

extern "C" {

SubscribeExpression *subscribe_expression_new(void)
{
    // release() hands the object to the C caller, who must give it back through
    // subscribe_expression_free.
    return std::make_unique<SubscribeExpression>().release();
}

uint32_t subscribe_expression_add_key_value(SubscribeExpression *expression, const char *key,
                                            const char *value)
{
    if (!expression || !key || !value)
        return 0;
    // Key and value are copied, so the caller's buffers may go at once. Terms are appended, never
    // replaced: adding button="1" and then button="2" gives an expression that no event can match.
    expression->terms.push_back(hk::events::Term{key, std::string(value)});
    return 1;
}

uint32_t subscribe_expression_add_key(SubscribeExpression *expression, const char *key)
{
    if (!expression || !key)
        return 0;
    expression->terms.push_back(hk::events::Term{key, std::nullopt});
    return 1;
}

void subscribe_expression_free(SubscribeExpression *expression)
{
    // The destructor deletes the expression on return, and does nothing for NULL.
    std::unique_ptr<SubscribeExpression> owned(expression);
}

uint32_t subscribe_expression_matches(const SubscribeExpression *expression, const Event *event)
{
    if (!expression || !event)
        return 0;
    return hk::events::terms_match(expression->terms, *event) ? 1 : 0;
}

Event *event_new(void)
{
    return std::make_unique<Event>().release();
}

uint32_t event_set_value(Event *event, const char *key, const char *value)
{
    if (!event || !key || !value)
        return 0;
    event->values[key] = value;
    return 1;
}

const char *event_get_value(const Event *event, const char *key)
{
    if (!event || !key)
        return nullptr;
    auto it = event->values.find(key);
    // The pointer leads into the string stored in the map, so setting the same key again can
    // invalidate it even before the event is freed.
    return it == event->values.end() ? nullptr : it->second.c_str();
}

void event_free(Event *event)
{
    std::unique_ptr<Event> owned(event);
}

Event *event_from_signal_body(GVariant *body)
{
    // g_variant_get requires a value that fits its format string, so a body of another type has to
    // be turned away first.
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(a{ss})")))
        return nullptr;
    auto event = std::make_unique<Event>();
    GVariantIter *iter = nullptr;
    g_variant_get(body, "(a{ss})", &iter);
    const gchar *key = nullptr;
    const gchar *value = nullptr;
    // The & in the format borrows both strings from body without allocating. The assignment copies
    // them into the map, so the event outlives body, and a repeated key overwrites its earlier
    // value.
    while (g_variant_iter_next(iter, "{&s&s}", &key, &value))
        event->values[key] = value;
    g_variant_iter_free(iter);
    return event.release();
}

GVariant *event_to_signal_body(const Event *event)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    if (event) {
        for (const auto &[key, value] : event->values)
            g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
    }
    // g_variant_new ends the builder and takes its contents, so no clear is needed. A NULL event
    // gives an empty dictionary.
    return g_variant_new("(a{ss})", &builder);
}

} // extern "C"
