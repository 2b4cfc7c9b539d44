// Owners for the event library's handles, for C++ callers.
#pragma once

#include "event.h"

#include <memory>

namespace hk
{

// The free function is a template argument, not a stored pointer, so the deleter has no state and
// a null handle never reaches it: unique_ptr skips the deleter for null.
template <typename T, void (*Free)(T *)> struct HandleDeleter {
    void operator()(T *handle) const { Free(handle); }
};

using EventPtr = std::unique_ptr<Event, HandleDeleter<Event, event_free>>;
using ExpressionPtr =
    std::unique_ptr<SubscribeExpression,
                    HandleDeleter<SubscribeExpression, subscribe_expression_free>>;
using ConsumerPtr =
    std::unique_ptr<EventConsumer, HandleDeleter<EventConsumer, event_consumer_free>>;
using PublisherPtr =
    std::unique_ptr<EventPublisher, HandleDeleter<EventPublisher, event_publisher_free>>;

} // namespace hk
