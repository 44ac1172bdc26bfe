/*
 * Defines a screen capture source whose output template carries the Direct3D 12 memory feature. It
 * sets no properties, window or read mode, so instances run with whatever the base class starts
 * with; class setup only adds the template, the description and the log category.
 */
#include "d3d12_screen_capture_source.hpp"

#include "caps_features.hpp"

GST_DEBUG_CATEGORY_STATIC(kelvane_d3d12_screen_capture_source_debug);
#define GST_CAT_DEFAULT kelvane_d3d12_screen_capture_source_debug

struct _D3D12ScreenCaptureSrc {
  KelvaneScreenCaptureSource parent;
};

G_DEFINE_TYPE(D3D12ScreenCaptureSrc, kelvane_d3d12_screen_capture_source, KELVANE_TYPE_SCREEN_CAPTURE_SOURCE)

static void kelvane_d3d12_screen_capture_source_class_init(D3D12ScreenCaptureSrcClass* klass) {
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element_class, "Direct3D12 Screen Capture Source", "Source/Video", "Captures a monitor of the X server as Direct3D12-featured frames", "Kelvane developers");
  kelvane_screen_capture_source_class_add_src_template(element_class, KELVANE_CAPS_FEATURE_D3D12_MEMORY);
  GST_DEBUG_CATEGORY_INIT(kelvane_d3d12_screen_capture_source_debug, "d3d12screencapturesrc", 0, "Captures a monitor of the X server as Direct3D12-featured frames");
}

static void kelvane_d3d12_screen_capture_source_init(D3D12ScreenCaptureSrc* self) {}
