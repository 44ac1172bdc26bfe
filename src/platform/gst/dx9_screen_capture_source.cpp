/*
 * Defines a screen capture source that gives the base class no memory feature for its pad
 * template, unlike its Direct3D siblings, so its frames are announced as plain system memory. It
 * adds no properties or state, and the capture behaviour is inherited unchanged.
 */
#include "dx9_screen_capture_source.hpp"

#include "caps_features.hpp"

GST_DEBUG_CATEGORY_STATIC(kelvane_dx9_screen_capture_source_debug);
#define GST_CAT_DEFAULT kelvane_dx9_screen_capture_source_debug

struct _Dx9ScreenCapSrc {
  KelvaneScreenCaptureSource parent;
};

G_DEFINE_TYPE(Dx9ScreenCapSrc, kelvane_dx9_screen_capture_source, KELVANE_TYPE_SCREEN_CAPTURE_SOURCE)

static void kelvane_dx9_screen_capture_source_class_init(Dx9ScreenCapSrcClass* klass) {
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element_class, "DirectX9 Screen Capture Source", "Source/Video", "Captures a monitor of the X server into system-memory frames", "Kelvane developers");
  kelvane_screen_capture_source_class_add_src_template(element_class, nullptr);
  GST_DEBUG_CATEGORY_INIT(kelvane_dx9_screen_capture_source_debug, "dx9screencapsrc", 0, "Captures a monitor of the X server into system-memory frames");
}

static void kelvane_dx9_screen_capture_source_init(Dx9ScreenCapSrc* self) {}
