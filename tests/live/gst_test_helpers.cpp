/*
 * Brings up GStreamer for the live tests, reads element properties back as text and takes element
 * factories out of the registry. Reading and removing both rest on GStreamer's type system and
 * registry, so initialisation has to come first. A failed initialisation throws, which ends the
 * test at once.
 */
#include "gst_test_helpers.hpp"

#include <stdexcept>

#include "gstreamer/gst_setup.hpp"

namespace kelvane::testing {

void ensure_gstreamer() {
  if (!init_gstreamer()) throw std::runtime_error("GStreamer did not initialise");
}

std::string property_text(gpointer object, const char* name) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
  if (spec == nullptr) return "<no such property>";
  GValue value = G_VALUE_INIT;
  // The GValue takes the property's declared type, so the checks below see that type and reading
  // needs no conversion.
  g_value_init(&value, spec->value_type);
  g_object_get_property(G_OBJECT(object), name, &value);
  if (G_VALUE_HOLDS(&value, GST_TYPE_CAPS)) {
    const GstCaps* caps = gst_value_get_caps(&value);
    gchar* text = caps != nullptr ? gst_caps_to_string(caps) : nullptr;
    std::string out = text != nullptr ? text : "<no caps>";
    g_free(text);
    g_value_unset(&value);
    return out;
  }
  // Enumerations and flags by their nicks, the names the pipelines set them by.
  if (G_VALUE_HOLDS_ENUM(&value)) {
    GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(spec->value_type));
    GEnumValue* entry = g_enum_get_value(klass, g_value_get_enum(&value));
    std::string nick = entry != nullptr ? entry->value_nick : "<unknown>";
    g_type_class_unref(klass);
    g_value_unset(&value);
    return nick;
  }
  if (G_VALUE_HOLDS_FLAGS(&value)) {
    GFlagsClass* klass = G_FLAGS_CLASS(g_type_class_ref(spec->value_type));
    std::string nicks;
    for (guint i = 0; i < klass->n_values; ++i) {
      // An entry counts when its whole bit pattern is set: for the value 3, entries 1 and 2 both
      // appear, joined by "+". An entry of 0 would match any value and is skipped.
      if ((g_value_get_flags(&value) & klass->values[i].value) == klass->values[i].value && klass->values[i].value != 0)
        nicks += (nicks.empty() ? "" : "+") + std::string(klass->values[i].value_nick);
    }
    g_type_class_unref(klass);
    g_value_unset(&value);
    return nicks;
  }
  gchar* text = gst_value_serialize(&value);
  g_value_unset(&value);
  std::string out = text != nullptr ? text : "<unserialisable>";
  g_free(text);
  return out;
}

void remove_factory(const char* factory) {
  GstRegistry* registry = gst_registry_get();
  GstPluginFeature* feature = gst_registry_lookup_feature(registry, factory);
  if (feature == nullptr) return;
  // Load its plugin first: a plugin loaded later would register the feature again.
  if (GstPluginFeature* loaded = gst_plugin_feature_load(feature)) gst_object_unref(loaded);
  // The lookup gave a reference of its own, so `feature` stays valid after the registry drops it.
  gst_registry_remove_feature(registry, feature);
  gst_object_unref(feature);
}

}  // namespace kelvane::testing
