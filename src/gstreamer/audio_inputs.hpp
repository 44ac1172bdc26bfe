// The microphones the page can choose from, and the microphone's source element.
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gstreamer/gst_ptr.hpp"
#include "support/result.hpp"

namespace kelvane {

struct AudioDeviceEntry {
  std::string id;
  std::string name;
  GstRef<GstDevice> device;
  bool is_default = false;
};

struct AudioInputDevice {
  std::string id;
  std::string name;
  bool is_default = false;

  bool operator==(const AudioInputDevice&) const = default;
};

// {"id": ..., "name": ..., "isDefault": ...}
nlohmann::ordered_json write_json(const AudioInputDevice& device);

// The capture devices the device monitor reports, without loopback endpoints, the two default-endpoint
// entries and duplicates; one of them marked default. Empty when the monitor does not start.
// GStreamer must be initialised.
std::vector<AudioDeviceEntry> enumerate_audio_inputs();

// A new element named "mic_src" for the listed device with exactly this id (compared byte for byte).
Result<ElementRef> make_mic_source(const std::string& device_id);

}  // namespace kelvane
