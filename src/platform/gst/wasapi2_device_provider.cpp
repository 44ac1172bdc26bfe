/*
 * Lists the sound server's devices for GStreamer and turns a chosen one into a configured
 * wasapi2src element. A probe opens a short-lived session, reads the defaults, sources and sinks,
 * gathers them as Endpoint values and makes a device object from each. That object keeps just the
 * target and the loopback flag, which create_element later hands to the new element, so nothing
 * stays connected between listing and capturing. The two default entries carry no target, so their
 * element looks up the default when it opens.
 */
#include "wasapi2_device_provider.hpp"

#include <optional>
#include <string>

#include "pulse_session.hpp"

GST_DEBUG_CATEGORY_STATIC(kelvane_wasapi2_device_provider_debug);
#define GST_CAT_DEFAULT kelvane_wasapi2_device_provider_debug

namespace {

using kelvane::pulse::Session;

// The display names of the two entries that stand for whatever the defaults are.
constexpr const char* DEFAULT_CAPTURE_NAME = "Default Audio Capture Device";
constexpr const char* DEFAULT_RENDER_NAME = "Default Audio Render Device";

// For the two default entries id names the device that was the default at probe time, while
// element_device stays empty. They also leave is_default unset, which is different from false:
// make_device then writes no "is-default" field.
struct Endpoint {
  std::string display_name;
  std::string id;              // the device's id in the properties
  std::string element_device;  // what its element gets as "device" ("" = follow the default)
  bool loopback = false;
  std::optional<bool> is_default;
  pa_sample_spec sample_spec{};
};

// Formats other than S16LE and S32LE are announced as F32LE, and a rate or channel count of 0
// becomes 48000 Hz or 2 channels. A zeroed spec therefore gives stereo F32LE at 48000 Hz. The
// caller owns the returned caps.
GstCaps* endpoint_caps(const pa_sample_spec& spec) {
  const char* format = spec.format == PA_SAMPLE_S16LE ? "S16LE" : spec.format == PA_SAMPLE_S32LE ? "S32LE" : "F32LE";
  return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, format, "layout", G_TYPE_STRING, "interleaved",
                             "rate", G_TYPE_INT, static_cast<int>(spec.rate > 0 ? spec.rate : 48000), "channels",
                             G_TYPE_INT, static_cast<int>(spec.channels > 0 ? spec.channels : 2), nullptr);
}

}  // namespace

struct _Wasapi2Device {
  GstDevice parent;
  // Owned copy freed in finalize, or null to follow the default.
  gchar* element_device;
  gboolean loopback;
};

struct _Wasapi2DeviceProvider {
  GstDeviceProvider parent;
};

G_DEFINE_TYPE(Wasapi2Device, kelvane_wasapi2_device, GST_TYPE_DEVICE)
G_DEFINE_TYPE(Wasapi2DeviceProvider, kelvane_wasapi2_device_provider, GST_TYPE_DEVICE_PROVIDER)

static GstElement* kelvane_wasapi2_device_create_element(GstDevice* device, const gchar* name) {
  auto* self = KELVANE_WASAPI2_DEVICE(device);
  GstElement* element = gst_element_factory_make("wasapi2src", name);
  if (element == nullptr) return nullptr;
  // A null device is valid here: the element's setter stores it as an empty string, its mark for
  // the default device.
  g_object_set(element, "device", self->element_device, "loopback", self->loopback, nullptr);
  return element;
}

static void kelvane_wasapi2_device_finalize(GObject* object) {
  g_free(KELVANE_WASAPI2_DEVICE(object)->element_device);
  G_OBJECT_CLASS(kelvane_wasapi2_device_parent_class)->finalize(object);
}

static void kelvane_wasapi2_device_class_init(Wasapi2DeviceClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = kelvane_wasapi2_device_finalize;
  GST_DEVICE_CLASS(klass)->create_element = kelvane_wasapi2_device_create_element;
}

static void kelvane_wasapi2_device_init(Wasapi2Device* self) {}

// The result carries the floating reference that g_object_new gives a GstDevice, so whoever takes
// the list has to sink it.
static GstDevice* make_device(const Endpoint& endpoint) {
  GstStructure* properties = gst_structure_new("wasapi2-proplist", "device.api", G_TYPE_STRING, "wasapi2", "device.id",
                                               G_TYPE_STRING, endpoint.id.c_str(), "device.description", G_TYPE_STRING,
                                               endpoint.display_name.c_str(), "wasapi2.device.loopback", G_TYPE_BOOLEAN,
                                               endpoint.loopback, nullptr);
  if (endpoint.is_default) gst_structure_set(properties, "is-default", G_TYPE_BOOLEAN, *endpoint.is_default, nullptr);
  GstCaps* caps = endpoint_caps(endpoint.sample_spec);
  auto* device = static_cast<Wasapi2Device*>(g_object_new(KELVANE_TYPE_WASAPI2_DEVICE, "display-name",
                                                          endpoint.display_name.c_str(), "caps", caps, "device-class",
                                                          "Audio/Source", "properties", properties, nullptr));
  // These two are plain struct fields, not GObject properties, so they can only be filled once the
  // object exists.
  device->element_device = endpoint.element_device.empty() ? nullptr : g_strdup(endpoint.element_device.c_str());
  device->loopback = endpoint.loopback;
  // The new object holds its own reference or copy of both, so the local ones are released here.
  gst_caps_unref(caps);
  gst_structure_free(properties);
  return GST_DEVICE(device);
}

static GList* kelvane_wasapi2_device_provider_probe(GstDeviceProvider* provider) {
  std::string error;
  // The session ends when this call returns; the devices hold copies of the strings they need.
  std::unique_ptr<Session> session = Session::connect("Kelvane device list", error);
  if (!session) {
    GST_INFO_OBJECT(provider, "no devices: %s", error.c_str());
    return nullptr;
  }
  auto defaults = session->defaults(error);
  auto sources = session->sources(error);
  auto sinks = session->sinks(error);
  // One failed query gives an empty list rather than a partial one.
  if (!defaults || !sources || !sinks) {
    GST_WARNING_OBJECT(provider, "listing failed: %s", error.c_str());
    return nullptr;
  }

  std::vector<Endpoint> endpoints;
  for (const auto& source : *sources) {
    // When the server's default source is a monitor, no default capture entry is made.
    if (source.is_monitor || source.name != defaults->source) continue;
    endpoints.push_back(Endpoint{DEFAULT_CAPTURE_NAME, source.name, "", false, std::nullopt, source.sample_spec});
  }
  for (const auto& sink : *sinks) {
    if (sink.name != defaults->sink) continue;
    endpoints.push_back(Endpoint{DEFAULT_RENDER_NAME, sink.name, "", true, std::nullopt, sink.sample_spec});
  }
  // An output's monitor is offered once, as that output's loopback endpoint, never as an input.
  for (const auto& source : *sources) {
    if (source.is_monitor) continue;
    endpoints.push_back(Endpoint{source.description, source.name, source.name, false,
                                 source.name == defaults->source, source.sample_spec});
  }
  for (const auto& sink : *sinks) {
    endpoints.push_back(
        Endpoint{sink.description, sink.name, sink.name, true, sink.name == defaults->sink, sink.sample_spec});
  }

  // Appending keeps the default entries first. With one microphone and one speaker, both defaults,
  // the list is: default capture, default render, microphone, speaker as loopback.
  GList* devices = nullptr;
  for (const Endpoint& endpoint : endpoints) devices = g_list_append(devices, make_device(endpoint));
  GST_DEBUG_OBJECT(provider, "%u devices", g_list_length(devices));
  return devices;
}

static void kelvane_wasapi2_device_provider_class_init(Wasapi2DeviceProviderClass* klass) {
  GstDeviceProviderClass* provider_class = GST_DEVICE_PROVIDER_CLASS(klass);
  provider_class->probe = kelvane_wasapi2_device_provider_probe;
  gst_device_provider_class_set_static_metadata(provider_class, "WASAPI (Windows Audio Session API) Device Provider",
                                                "Source/Audio", "Lists the sound server's inputs and outputs",
                                                "Kelvane developers");
  GST_DEBUG_CATEGORY_INIT(kelvane_wasapi2_device_provider_debug, "wasapi2deviceprovider", 0,
                          "Devices of the sound server");
}

static void kelvane_wasapi2_device_provider_init(Wasapi2DeviceProvider* self) {}
