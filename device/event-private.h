// Decoding and matching of incoming events, apart from the bus, so that
// tests and fuzzers can drive them directly.
#pragma once

#include "event.h"

#ifdef __cplusplus
extern "C" {
#endif

// The event carried by the body of an "Event" signal, or NULL when the body
// is not a single a{ss}.
Event *event_from_signal_body(GVariant *body);

// The body of an "Event" signal for the event: a floating (a{ss}) value.
GVariant *event_to_signal_body(const Event *event);

// Non-zero when the event matches every term of the expression.
uint32_t subscribe_expression_matches(const SubscribeExpression *expression, const Event *event);

#ifdef __cplusplus
}
#endif
