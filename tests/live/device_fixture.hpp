// A device provider made by the test, beside the program's own, for listing rules the sound server cannot
// show (duplicate ids, ids only an element knows, fields of the wrong type).
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

namespace kelvane::testing {

struct FixtureDevice {
  enum class Element { none, capture, loopback };
  FixtureDevice(std::string name, GstStructure* props, Element made = Element::capture, std::string made_device = "")
      : display_name(std::move(name)), properties(props), element(made), element_device(std::move(made_device)) {}

  std::string display_name;
  // The device's property structure ("device.api", the id fields, "is-default"); null for none.
  GstStructure* properties = nullptr;
  Element element = Element::capture;
  // The "device" property of the element the device makes.
  std::string element_device;
};

// Registers the provider once; it reports exactly these devices (taking over their structures) from now on.
void set_fixture_devices(std::vector<FixtureDevice> devices);

}  // namespace kelvane::testing
