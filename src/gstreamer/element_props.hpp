// Setting element properties by name with the value types the pipelines use. Values go through GValue
// conversion, so an unsigned value set on a signed property (or the reverse) is converted, never misread.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>

namespace kelvane {

bool has_property(gpointer object, const char* name);

void set_bool(gpointer object, const char* name, bool value);
void set_int(gpointer object, const char* name, std::int32_t value);
void set_uint(gpointer object, const char* name, std::uint32_t value);
void set_uint64(gpointer object, const char* name, std::uint64_t value);
void set_string(gpointer object, const char* name, const std::string& value);
// An enumeration or flags value given by its nick ("wgc", "cbr", "zero-latency").
void set_nick(gpointer object, const char* name, const char* nick);
void set_caps(GstElement* capsfilter, GstCaps* caps);

// The name of the element's factory; empty when the element has none.
std::string factory_name(GstElement* element);
// The element's own name.
std::string element_name(GstElement* element);

}  // namespace kelvane
