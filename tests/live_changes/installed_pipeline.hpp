// A pipeline made by the test, put into StreamState as if it were the live stream (no threads, no bus watch),
// so the live changes can be driven against exactly the elements a case needs.
#pragma once

#include <gst/gst.h>

#include <string>

#include "gstreamer/gst_ptr.hpp"

namespace kelvane::testing {

class InstalledPipeline {
 public:
  // `description` in gst-launch syntax; the pipeline is left in NULL.
  InstalledPipeline(const std::string& description, const std::string& source_factory);
  ~InstalledPipeline();
  InstalledPipeline(const InstalledPipeline&) = delete;

  GstElement* pipeline() const { return pipeline_.get(); }
  ElementRef element(const char* name) const;
  // Sets the pipeline to PLAYING and waits for it (at most 5 s).
  bool play();

 private:
  ElementRef pipeline_;
};

}  // namespace kelvane::testing
