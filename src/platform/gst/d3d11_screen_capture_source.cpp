/*
 * Puts a Direct3D 11 face on the shared screen capture source: two properties, a description and a
 * source pad template with the memory feature. Capturing itself is left to the base class. The
 * capture-api property is kept here and also translated into the base's window read mode, so the
 * two must change together, while window-handle is held by the base alone. Instance setup applies
 * the default read mode, so both sides agree before any property is set.
 */
#include "d3d11_screen_capture_source.hpp"

#include "caps_features.hpp"

GST_DEBUG_CATEGORY_STATIC(kelvane_d3d11_screen_capture_source_debug);
#define GST_CAT_DEFAULT kelvane_d3d11_screen_capture_source_debug

namespace {

constexpr KelvaneD3D11ScreenCaptureAPI DEFAULT_CAPTURE_API = KELVANE_D3D11_SCREEN_CAPTURE_API_DXGI;
constexpr guint64 DEFAULT_WINDOW_HANDLE = 0;

enum {
  PROP_0,
  PROP_CAPTURE_API,
  PROP_WINDOW_HANDLE,
};

}  // namespace

struct _D3D11ScreenCaptureSrc {
  KelvaneScreenCaptureSource parent;
  // Kept so that the property can be read back; what steers the capture is the read mode in the
  // base class. Guarded by the object lock.
  KelvaneD3D11ScreenCaptureAPI capture_api;
};

// The value table is static because GLib keeps a pointer to it instead of a copy. The all-null
// entry marks its end.
GType kelvane_d3d11_screen_capture_api_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {
      // Desktop duplication reads what the screen shows; graphics capture reads a window's own contents.
      {KELVANE_D3D11_SCREEN_CAPTURE_API_DXGI, "DXGI Desktop Duplication (what the screen shows)", "dxgi"},
      {KELVANE_D3D11_SCREEN_CAPTURE_API_WGC, "Windows Graphics Capture (a window's own contents)", "wgc"},
      {0, nullptr, nullptr},
  };
  // The first thread registers the type, and others wait until it is published. Registering the
  // same name twice would fail.
  if (g_once_init_enter(&type)) {
    GType registered = g_enum_register_static("KelvaneD3D11ScreenCaptureAPI", values);
    g_once_init_leave(&type, registered);
  }
  return type;
}

G_DEFINE_TYPE(D3D11ScreenCaptureSrc, kelvane_d3d11_screen_capture_source,
              KELVANE_TYPE_SCREEN_CAPTURE_SOURCE)

static KelvaneWindowReadMode read_mode_for(KelvaneD3D11ScreenCaptureAPI api) {
  // Anything but WGC reads the screen.
  return api == KELVANE_D3D11_SCREEN_CAPTURE_API_WGC ? KELVANE_WINDOW_READ_CONTENTS : KELVANE_WINDOW_READ_SCREEN;
}

static void kelvane_d3d11_screen_capture_source_set_property(GObject* object, guint prop_id, const GValue* value,
                                                             GParamSpec* pspec) {
  auto* self = KELVANE_D3D11_SCREEN_CAPTURE_SOURCE(object);
  auto* base = KELVANE_SCREEN_CAPTURE_SOURCE(object);
  switch (prop_id) {
    case PROP_CAPTURE_API: {
      auto api = static_cast<KelvaneD3D11ScreenCaptureAPI>(g_value_get_enum(value));
      // The lock is released before the base class is called: base is the same object and this
      // lock is not recursive, so a setter that took it would deadlock.
      GST_OBJECT_LOCK(self);
      self->capture_api = api;
      GST_OBJECT_UNLOCK(self);
      kelvane_screen_capture_source_set_window_read_mode(base, read_mode_for(api));
      break;
    }
    case PROP_WINDOW_HANDLE:
      // Zero selects the monitor instead of a window. No copy is kept here, so the getter asks the
      // base class.
      kelvane_screen_capture_source_set_window(base, g_value_get_uint64(value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

static void kelvane_d3d11_screen_capture_source_get_property(GObject* object, guint prop_id, GValue* value,
                                                             GParamSpec* pspec) {
  auto* self = KELVANE_D3D11_SCREEN_CAPTURE_SOURCE(object);
  switch (prop_id) {
    case PROP_CAPTURE_API:
      GST_OBJECT_LOCK(self);
      g_value_set_enum(value, self->capture_api);
      GST_OBJECT_UNLOCK(self);
      break;
    case PROP_WINDOW_HANDLE:
      g_value_set_uint64(value, kelvane_screen_capture_source_get_window(KELVANE_SCREEN_CAPTURE_SOURCE(object)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

static void kelvane_d3d11_screen_capture_source_class_init(D3D11ScreenCaptureSrcClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

  gobject_class->set_property = kelvane_d3d11_screen_capture_source_set_property;
  gobject_class->get_property = kelvane_d3d11_screen_capture_source_get_property;

  // Both properties are marked as changeable only up to the READY state, before frames flow. The
  // default given here is the constant that init applies.
  g_object_class_install_property(
      gobject_class, PROP_CAPTURE_API,
      g_param_spec_enum("capture-api", "Capture API",
                        "How a window is read: dxgi takes what the screen shows where it lies, wgc its own "
                        "contents even where other windows cover it",
                        KELVANE_TYPE_D3D11_SCREEN_CAPTURE_API, DEFAULT_CAPTURE_API,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                 GST_PARAM_MUTABLE_READY)));
  g_object_class_install_property(
      gobject_class, PROP_WINDOW_HANDLE,
      g_param_spec_uint64("window-handle", "Window Handle",
                          "Id of the X window to capture (0 = capture the monitor of monitor-index)", 0,
                          G_MAXUINT64, DEFAULT_WINDOW_HANDLE,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                   GST_PARAM_MUTABLE_READY)));

  gst_element_class_set_static_metadata(element_class, "Direct3D11 Screen Capture Source", "Source/Video",
                                        "Captures a window or a monitor of the X server as Direct3D11-featured "
                                        "frames",
                                        "Kelvane developers");
  // A class without its source template could not create the pad, so this belongs in class setup,
  // before any instance exists.
  kelvane_screen_capture_source_class_add_src_template(element_class, KELVANE_CAPS_FEATURE_D3D11_MEMORY);
  // Lets documentation tools list the enum with the element, since it appears in a property.
  gst_type_mark_as_plugin_api(KELVANE_TYPE_D3D11_SCREEN_CAPTURE_API, static_cast<GstPluginAPIFlags>(0));

  GST_DEBUG_CATEGORY_INIT(kelvane_d3d11_screen_capture_source_debug, "d3d11screencapturesrc", 0,
                          "Window and monitor capture with the Direct3D11 memory feature");
}

static void kelvane_d3d11_screen_capture_source_init(D3D11ScreenCaptureSrc* self) {
  // Zeroed memory would already mean DXGI for this field, but the base's read mode is separate, so
  // it is set explicitly from the same default.
  self->capture_api = DEFAULT_CAPTURE_API;
  kelvane_screen_capture_source_set_window_read_mode(KELVANE_SCREEN_CAPTURE_SOURCE(self),
                                                     read_mode_for(DEFAULT_CAPTURE_API));
}
