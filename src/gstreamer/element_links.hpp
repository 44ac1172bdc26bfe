// Linking with failure texts: a failed element link reads "Failed to link elements 'a' and 'b'", a failed pad
// link is told by the name of its result.
#pragma once

#include <gst/gst.h>

#include <initializer_list>
#include <string>

#include "support/result.hpp"

namespace kelvane {

// Links the elements in one chain, pair by pair; stops at the first pair that fails (the pairs linked
// before it stay linked).
Status link_chain(std::initializer_list<GstElement*> chain);

// Links `source` to `sink`, requesting pads where needed.
Status link_elements(GstElement* source, GstElement* sink);

// Links the named pads of two elements; request pads are made on demand.
Status link_named_pads(GstElement* source, const char* source_pad, GstElement* sink, const char* sink_pad);

// "WrongHierarchy", "WasLinked", "WrongDirection", "Noformat", "Nosched" or "Refused".
const char* pad_link_result_name(GstPadLinkReturn result);

// Descriptions of a failed bin addition or removal.
std::string bin_add_error(GstElement* bin, GstElement* element);
std::string bin_remove_error(GstElement* bin, GstElement* element);

}  // namespace kelvane
