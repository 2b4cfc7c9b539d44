// Ownership helpers for GLib, GObject and GIO values: one owner, released
// by the right free function on every path.
#pragma once

#include <glib-object.h>
#include <memory>
#include <utility>

namespace hk
{

struct GObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};

struct GVariantDeleter {
    void operator()(GVariant *value) const { g_variant_unref(value); }
};

struct GFreeDeleter {
    void operator()(gpointer mem) const { g_free(mem); }
};

struct GSourceDeleter {
    void operator()(GSource *source) const { g_source_unref(source); }
};

// A GObject of type T (GDBusProxy, GDBusConnection, a generated proxy...).
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
// A main-loop source this code made; one attached to a context stays
// there when the pointer lets go of it.
using GSourcePtr = std::unique_ptr<GSource, GSourceDeleter>;

// A GError out-parameter: hand out() to the call, test it, read message().
// The error is cleared when the holder goes out of scope.
class ErrorHolder
{
  public:
    ErrorHolder() = default;
    ErrorHolder(const ErrorHolder &) = delete;
    ErrorHolder &operator=(const ErrorHolder &) = delete;
    ~ErrorHolder() { g_clear_error(&error_); }

    GError **out() { return &error_; }
    GError *get() const { return error_; }
    explicit operator bool() const { return error_ != nullptr; }
    const char *message() const { return error_ ? error_->message : ""; }
    void clear() { g_clear_error(&error_); }
    // Hands the error on (to a caller's GError **); the holder is empty after.
    GError *release() { return std::exchange(error_, nullptr); }

  private:
    GError *error_ = nullptr;
};

// Holds a GMutex for the lifetime of the guard.
class MutexGuard
{
  public:
    explicit MutexGuard(GMutex &mutex) : mutex_(mutex) { g_mutex_lock(&mutex_); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;
    ~MutexGuard() { g_mutex_unlock(&mutex_); }

  private:
    GMutex &mutex_;
};

} // namespace hk
