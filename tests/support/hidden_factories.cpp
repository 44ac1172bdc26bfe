/*
 * Removes the named GStreamer factories from the process-wide registry and adds the same feature
 * objects back on destruction; names that the registry lacks are skipped.
 */
#include "support/hidden_factories.hpp"

namespace kelvane::testing {

HiddenFactories::HiddenFactories(const std::vector<std::string>& factories) {
  GstRegistry* registry = gst_registry_get();
  for (const std::string& name : factories) {
    GstPluginFeature* feature = gst_registry_lookup_feature(registry, name.c_str());
    if (feature == nullptr) continue;
    if (GstPluginFeature* loaded = gst_plugin_feature_load(feature)) {
      gst_object_unref(feature);
      feature = loaded;
    }
    gst_registry_remove_feature(registry, feature);
    // The reference kept here holds the feature alive after the registry has dropped its own.
    hidden_.push_back(feature);
  }
}

HiddenFactories::~HiddenFactories() {
  GstRegistry* registry = gst_registry_get();
  for (GstPluginFeature* feature : hidden_) {
    gst_registry_add_feature(registry, feature);
    gst_object_unref(feature);
  }
}

}  // namespace kelvane::testing
