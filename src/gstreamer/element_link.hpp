// Linking elements and pads with failure texts the page can show: an element link that fails gives the link
// failure record, a pad link that fails gives the name of its result.
#pragma once

#include <gst/gst.h>

#include <source_location>
#include <string>

#include "support/result.hpp"

namespace kelvane {

// Links `source` to `sink` (requesting pads where needed). On failure the text is the record
// LinkFailure { message: "Failed to link elements 'a' and 'b'", file: "...", line: N }, naming the two
// elements and the caller's place.
Status link_elements(GstElement* source, GstElement* sink,
                     std::source_location place = std::source_location::current());

// "WrongHierarchy", "WasLinked", "WrongDirection", "Noformat", "Nosched"; any other failing value is "Refused".
const char* pad_link_result_name(GstPadLinkReturn result);

}  // namespace kelvane
