// Elements made by the test with a chosen factory name and property set, standing in for encoder factories
// this machine does not have (the VA encoders, the newer NVIDIA property names). They remember what was set.
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

namespace kelvane::testing {

enum class PropertyKind { boolean, int32, uint32, uint64, enum_rc /* "cbr", "vbr", "cqp" */, enum_preset };

struct PropertySpec {
  std::string name;
  PropertyKind kind;
};

// Registers (once per name) an element factory `factory` whose elements have exactly these properties.
void register_property_fixture(const std::string& factory, const std::vector<PropertySpec>& properties);

// Names of the properties set on the element, in the order they were set.
std::vector<std::string> properties_set(GstElement* element);

}  // namespace kelvane::testing
