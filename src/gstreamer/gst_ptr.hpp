// Owning handles for GStreamer and GLib objects, so that every early return releases what it took.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <utility>

namespace kelvane {

namespace detail {
struct GstObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) gst_object_unref(object);
  }
};
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
struct CapsUnref {
  void operator()(GstCaps* caps) const {
    if (caps != nullptr) gst_caps_unref(caps);
  }
};
struct StructureFree {
  void operator()(GstStructure* s) const {
    if (s != nullptr) gst_structure_free(s);
  }
};
struct MessageUnref {
  void operator()(GstMessage* m) const {
    if (m != nullptr) gst_message_unref(m);
  }
};
struct ErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct MainLoopUnref {
  void operator()(GMainLoop* loop) const {
    if (loop != nullptr) g_main_loop_unref(loop);
  }
};
struct MainContextUnref {
  void operator()(GMainContext* context) const {
    if (context != nullptr) g_main_context_unref(context);
  }
};
}  // namespace detail

// A reference to a GstObject (element, pad, bus, bin, pipeline...).
template <typename T>
class GstRef {
 public:
  GstRef() = default;
  // Takes over a reference the caller owns (a "transfer full" return).
  static GstRef adopt(T* object) { return GstRef(object); }
  // Adds a reference of its own to a borrowed object. Floating references are sunk.
  static GstRef borrow(T* object) {
    if (object != nullptr) gst_object_ref_sink(object);
    return GstRef(object);
  }

  GstRef(const GstRef& other) : object_(other.object_) {
    if (object_ != nullptr) gst_object_ref(object_);
  }
  GstRef(GstRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GstRef& operator=(GstRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GstRef() { reset(); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives up ownership of the reference to the caller.
  T* release() { return std::exchange(object_, nullptr); }
  void reset() {
    if (object_ != nullptr) gst_object_unref(std::exchange(object_, nullptr));
  }

  GstElement* element() const { return GST_ELEMENT(object_); }

 private:
  explicit GstRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

using ElementRef = GstRef<GstElement>;
using PadRef = GstRef<GstPad>;
using BusRef = GstRef<GstBus>;

using CapsPtr = std::unique_ptr<GstCaps, detail::CapsUnref>;
using StructurePtr = std::unique_ptr<GstStructure, detail::StructureFree>;
using MessagePtr = std::unique_ptr<GstMessage, detail::MessageUnref>;
using ErrorPtr = std::unique_ptr<GError, detail::ErrorFree>;
using GCharPtr = std::unique_ptr<gchar, detail::GFree>;
using MainLoopPtr = std::unique_ptr<GMainLoop, detail::MainLoopUnref>;
using MainContextPtr = std::unique_ptr<GMainContext, detail::MainContextUnref>;

// Makes an element of `factory` named `name` (null name: GStreamer picks one); empty when it cannot be made.
inline ElementRef make_element(const char* factory, const char* name = nullptr) {
  return ElementRef::borrow(gst_element_factory_make(factory, name));
}

}  // namespace kelvane
