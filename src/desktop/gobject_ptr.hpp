// Owning handles for GLib and GObject references, so that every unref happens in one place.
// Any thread that may use the object itself.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace tessalytack::desktop {

// Holds one strong reference to a GObject and drops it when destroyed.
template <typename T> class GObjectPtr {
public:
  GObjectPtr() = default;
  // Takes over a reference the caller already owns (the result of a *_new call).
  static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
  // Adds a reference of its own; for borrowed pointers such as signal arguments.
  static GObjectPtr retain(T* object) {
    if (object)
      g_object_ref(object);
    return GObjectPtr(object);
  }

  GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
    if (object_)
      g_object_ref(object_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectPtr() {
    if (object_)
      g_object_unref(object_);
  }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

private:
  explicit GObjectPtr(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// A string that GLib allocated and the caller must g_free.
struct GFreeDeleter {
  void operator()(void* pointer) const { g_free(pointer); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GBytesDeleter {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

} // namespace tessalytack::desktop
