/*
 * Feeds a test's device list to GStreamer through a small device provider. set_fixture_devices
 * registers the provider on its first call and then swaps the shared list; a later probe turns
 * every entry into a GstDevice, whose create_element makes a wasapi2src with the described
 * settings. The list is shared under one mutex, and GStreamer must be initialized before the first
 * call.
 */
#include "device_fixture.hpp"

#include <mutex>

namespace kelvane::testing {

namespace {

std::mutex devices_mutex;
// Owns the property structures of its entries until the next list replaces them.
std::vector<FixtureDevice> reported;

struct FixtureGstDevice {
  // The parent must be the first member, since GObject casts between the two types by address.
  GstDevice parent;
  int element;
  gchar* element_device;
};
struct FixtureGstDeviceClass {
  GstDeviceClass parent_class;
};
G_DEFINE_TYPE(FixtureGstDevice, fixture_gst_device, GST_TYPE_DEVICE)

GstElement* fixture_create_element(GstDevice* device, const gchar* name) {
  auto* self = reinterpret_cast<FixtureGstDevice*>(device);
  // Returning null here is how a device that cannot make an element is shown.
  if (self->element == static_cast<int>(FixtureDevice::Element::none)) return nullptr;
  GstElement* element = gst_element_factory_make("wasapi2src", name);
  if (element == nullptr) return nullptr;
  g_object_set(element, "device", self->element_device, "loopback",
               self->element == static_cast<int>(FixtureDevice::Element::loopback), nullptr);
  return element;
}

void fixture_gst_device_finalize(GObject* object) {
  g_free(reinterpret_cast<FixtureGstDevice*>(object)->element_device);
  // Chaining up lets the parent class release its own fields.
  G_OBJECT_CLASS(fixture_gst_device_parent_class)->finalize(object);
}

void fixture_gst_device_class_init(FixtureGstDeviceClass* klass) {
  GST_DEVICE_CLASS(klass)->create_element = fixture_create_element;
  G_OBJECT_CLASS(klass)->finalize = fixture_gst_device_finalize;
}
void fixture_gst_device_init(FixtureGstDevice*) {}

struct FixtureProvider {
  GstDeviceProvider parent;
};
struct FixtureProviderClass {
  GstDeviceProviderClass parent_class;
};
G_DEFINE_TYPE(FixtureProvider, fixture_provider, GST_TYPE_DEVICE_PROVIDER)

GList* fixture_probe(GstDeviceProvider*) {
  std::lock_guard<std::mutex> lock(devices_mutex);
  GList* devices = nullptr;
  GstCaps* caps = gst_caps_new_empty_simple("audio/x-raw");
  for (const FixtureDevice& d : reported) {
    // The object copies the property structure and takes its own reference to the caps, so
    // repeated probes can reuse the same entry.
    auto* device = static_cast<FixtureGstDevice*>(
        g_object_new(fixture_gst_device_get_type(), "display-name", d.display_name.c_str(), "caps", caps,
                     "device-class", "Audio/Source", "properties", d.properties, nullptr));
    device->element = static_cast<int>(d.element);
    device->element_device = g_strdup(d.element_device.c_str());
    // Appending keeps the order in which the test listed the devices.
    devices = g_list_append(devices, device);
  }
  gst_caps_unref(caps);
  return devices;
}

void fixture_provider_class_init(FixtureProviderClass* klass) {
  GST_DEVICE_PROVIDER_CLASS(klass)->probe = fixture_probe;
  gst_device_provider_class_set_static_metadata(GST_DEVICE_PROVIDER_CLASS(klass), "Fixture audio devices",
                                                "Source/Audio", "Devices the test describes", "tests");
}
void fixture_provider_init(FixtureProvider*) {}

}  // namespace

void set_fixture_devices(std::vector<FixtureDevice> devices) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    gst_device_provider_register(nullptr, "fixtureaudioprovider", GST_RANK_PRIMARY, fixture_provider_get_type());
  });
  std::lock_guard<std::mutex> lock(devices_mutex);
  // Done under the lock, so a probe cannot read a structure while it is being freed.
  for (FixtureDevice& old : reported)
    if (old.properties != nullptr) gst_structure_free(old.properties);
  reported = std::move(devices);
}

}  // namespace kelvane::testing
