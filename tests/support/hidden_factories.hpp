// Taking GStreamer factories out of the registry for a while, as on a machine that lacks them.
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

namespace kelvane::testing {

// Takes factories out of the registry for the object's life, as on a machine without them, and puts them
// back afterwards (their plugins are loaded first, so that loading them later does not bring them back early).
class HiddenFactories {
 public:
  explicit HiddenFactories(const std::vector<std::string>& factories);
  ~HiddenFactories();
  HiddenFactories(const HiddenFactories&) = delete;

 private:
  std::vector<GstPluginFeature*> hidden_;
};

}  // namespace kelvane::testing
