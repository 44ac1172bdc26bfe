/*
 * Lists the microphones through a GStreamer device monitor and makes the source element for a
 * chosen one. enumerate_audio_inputs filters what the monitor reports, picks an id for each device
 * and settles the default mark after the loop, when the whole list is known. make_mic_source runs
 * the same enumeration again instead of keeping a list, so a device unplugged since the page was
 * filled ends in an error text.
 */
#include "gstreamer/audio_inputs.hpp"

#include <optional>
#include <set>

#include "gstreamer/element_props.hpp"

namespace kelvane {

namespace {

// The display names by which the two default-endpoint entries are recognised; they must match the
// reported names exactly.
constexpr const char* default_render_name = "Default Audio Render Device";
constexpr const char* default_capture_name = "Default Audio Capture Device";
constexpr const char* wasapi_api = "wasapi2";

// A field that is a text and not null; any other type counts as absent.
std::optional<std::string> text_field(const GstStructure* structure, const char* name) {
  const GValue* value = gst_structure_get_value(structure, name);
  if (value == nullptr || !G_VALUE_HOLDS_STRING(value) || g_value_get_string(value) == nullptr) return std::nullopt;
  return std::string(g_value_get_string(value));
}

// The property's presence and type are checked first, because g_object_get writes through an
// untyped pointer and needs a variable of the matching type. An element without the property
// counts as no loopback.
bool element_is_loopback(GstElement* element) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "loopback");
  if (spec == nullptr || spec->value_type != G_TYPE_BOOLEAN) return false;
  gboolean loopback = FALSE;
  g_object_get(element, "loopback", &loopback, nullptr);
  return loopback != FALSE;
}

// For a text property g_object_get returns an allocated copy, so the raw pointer goes straight
// into the GCharPtr.
std::optional<std::string> element_device_id(GstElement* element) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "device");
  if (spec == nullptr || spec->value_type != G_TYPE_STRING) return std::nullopt;
  GCharPtr device;
  gchar* raw = nullptr;
  g_object_get(element, "device", &raw, nullptr);
  device.reset(raw);
  if (!device) return std::nullopt;
  return std::string(device.get());
}

}  // namespace

nlohmann::ordered_json write_json(const AudioInputDevice& device) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = device.id;
  out["name"] = device.name;
  out["isDefault"] = device.is_default;
  return out;
}

std::vector<AudioDeviceEntry> enumerate_audio_inputs() {
  std::vector<AudioDeviceEntry> entries;
  GstDeviceMonitor* new_monitor = gst_device_monitor_new();
  // Newer GStreamer returns the monitor with its floating flag already cleared.
  if (g_object_is_floating(new_monitor)) gst_object_ref_sink(new_monitor);
  GstRef<GstDeviceMonitor> monitor = GstRef<GstDeviceMonitor>::adopt(new_monitor);
  CapsPtr raw_audio(gst_caps_new_empty_simple("audio/x-raw"));
  gst_device_monitor_add_filter(monitor.get(), "Audio/Source", raw_audio.get());
  // A monitor that does not start gives the same empty list as a system without microphones.
  if (!gst_device_monitor_start(monitor.get())) return entries;

  std::set<std::string> seen;
  std::optional<std::string> default_id;
  GList* devices = gst_device_monitor_get_devices(monitor.get());
  for (GList* item = devices; item != nullptr; item = item->next) {
    // Each list item carries a reference, which the GstRef takes over here so that every
    // `continue` below releases it. g_list_free then frees only the list's nodes.
    GstRef<GstDevice> device = GstRef<GstDevice>::adopt(GST_DEVICE(item->data));
    item->data = nullptr;
    GCharPtr display_name(gst_device_get_display_name(device.get()));
    const std::string name = display_name ? display_name.get() : "";

    StructurePtr properties(gst_device_get_properties(device.get()));
    if (!properties) continue;
    if (text_field(properties.get(), "device.api") != std::optional<std::string>(wasapi_api)) continue;

    // An element of the device tells loopback endpoints apart and may carry the last id candidate.
    ElementRef element = ElementRef::borrow(gst_device_create_element(device.get(), nullptr));
    if (element && element_is_loopback(element.get())) continue;

    // The candidates are tried in this order, and the first one present becomes the id that
    // make_mic_source later compares.
    std::optional<std::string> id = text_field(properties.get(), "device.strid");
    if (!id) id = text_field(properties.get(), "device.id");
    if (!id) id = text_field(properties.get(), "wasapi2.device.id");
    if (!id && element) id = element_device_id(element.get());

    if (name == default_render_name) continue;
    // The default entry is not listed itself; its id is kept to mark the real device, which may
    // come earlier or later in the list.
    if (name == default_capture_name) {
      default_id = id && !id->empty() ? id : std::nullopt;
      continue;
    }
    if (!id || id->empty()) continue;
    // insert reports false for an id already seen, so the first entry with that id stays.
    if (!seen.insert(*id).second) continue;

    gboolean is_default = FALSE;
    const GValue* flag = gst_structure_get_value(properties.get(), "is-default");
    if (flag != nullptr && G_VALUE_HOLDS_BOOLEAN(flag)) is_default = g_value_get_boolean(flag);
    entries.push_back(AudioDeviceEntry{*id, name, std::move(device), is_default != FALSE});
  }
  g_list_free(devices);
  gst_device_monitor_stop(monitor.get());

  if (default_id) {
    for (AudioDeviceEntry& entry : entries) {
      if (entry.id == *default_id) {
        entry.is_default = true;
        break;
      }
    }
  }
  // When neither the device's own flag nor the default entry marked a device, the first one listed
  // becomes the default.
  if (!entries.empty()) {
    bool any_default = false;
    for (const AudioDeviceEntry& entry : entries) any_default = any_default || entry.is_default;
    if (!any_default) entries.front().is_default = true;
  }
  return entries;
}

// The entry's device reference, kept by the enumeration, is what creates the element. The id must
// be one that enumeration yields, so the default entries cannot be asked for by name.
Result<ElementRef> make_mic_source(const std::string& device_id) {
  std::vector<AudioDeviceEntry> entries = enumerate_audio_inputs();
  for (AudioDeviceEntry& entry : entries) {
    if (entry.id != device_id) continue;
    ElementRef element = ElementRef::borrow(gst_device_create_element(entry.device.get(), "mic_src"));
    if (!element)
      return make_error("Failed to create mic element from device: Failed to create element for device \"" +
                        entry.name + "\"");
    return element;
  }
  return make_error("Mic device '" + device_id + "' is no longer available");
}

}  // namespace kelvane
