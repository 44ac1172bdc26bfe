/*
 * Links elements in sequence or by named pads and replaces GStreamer's bare failure result with an
 * error naming both ends. A single pair is handled as a chain of two, so both forms share one
 * failure text.
 */
#include "gstreamer/element_links.hpp"

#include "gstreamer/element_props.hpp"

namespace kelvane {

namespace {

std::string link_failure(GstElement* source, GstElement* sink) {
  return "Failed to link elements '" + element_name(source) + "' and '" + element_name(sink) + "'";
}

}  // namespace

Status link_chain(std::initializer_list<GstElement*> chain) {
  GstElement* previous = nullptr;
  // The first pass has no previous element, so an empty or one-element list links nothing and
  // succeeds. For {a, b, c} the links are a to b, then b to c.
  for (GstElement* element : chain) {
    if (previous != nullptr && !gst_element_link(previous, element)) return make_error(link_failure(previous, element));
    previous = element;
  }
  return Status();
}

Status link_elements(GstElement* source, GstElement* sink) { return link_chain({source, sink}); }

Status link_named_pads(GstElement* source, const char* source_pad, GstElement* sink, const char* sink_pad) {
  if (!gst_element_link_pads(source, source_pad, sink, sink_pad)) return make_error(link_failure(source, sink));
  return Status();
}

// GST_PAD_LINK_OK has no case here and would also give "Refused", so ask for a name after a
// failure.
const char* pad_link_result_name(GstPadLinkReturn result) {
  switch (result) {
    case GST_PAD_LINK_WRONG_HIERARCHY: return "WrongHierarchy";
    case GST_PAD_LINK_WAS_LINKED: return "WasLinked";
    case GST_PAD_LINK_WRONG_DIRECTION: return "WrongDirection";
    case GST_PAD_LINK_NOFORMAT: return "Noformat";
    case GST_PAD_LINK_NOSCHED: return "Nosched";
    default: return "Refused";
  }
}

std::string bin_add_error(GstElement* bin, GstElement* element) {
  return "Failed to add element '" + element_name(element) + "' to bin '" + element_name(bin) + "'";
}

std::string bin_remove_error(GstElement* bin, GstElement* element) {
  return "Failed to remove element '" + element_name(element) + "' from bin '" + element_name(bin) + "'";
}

}  // namespace kelvane
