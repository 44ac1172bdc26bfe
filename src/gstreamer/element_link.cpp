/*
 * Links two elements or names a pad link result, turning failures into text. The element path
 * reads both names, cuts the caller's file path down and passes the texts through string_literal
 * before joining them into one record.
 */
#include "gstreamer/element_link.hpp"

#include "gstreamer/gst_ptr.hpp"
#include "support/debug_form.hpp"

namespace kelvane {

namespace {

std::string element_name(GstElement* element) {
  GCharPtr name(gst_element_get_name(element));
  return name ? name.get() : "";
}

// The source file relative to the source tree, so that texts do not carry the build machine's folders.
std::string_view source_file(std::string_view file) {
  // The search runs from the right, so the last "/src/" counts: "/home/src/app/src/a/b.cpp" gives
  // "src/a/b.cpp". The + 1 drops the leading slash, and a path without "/src/" comes back whole.
  const auto at = file.rfind("/src/");
  return at == std::string_view::npos ? file : file.substr(at + 1);
}

}  // namespace

Status link_elements(GstElement* source, GstElement* sink, std::source_location place) {
  if (gst_element_link(source, sink)) return Status();
  const std::string message =
      "Failed to link elements '" + element_name(source) + "' and '" + element_name(sink) + "'";
  return make_error("LinkFailure { message: " + string_literal(message) + ", file: " +
                    string_literal(source_file(place.file_name())) + ", line: " + std::to_string(place.line()) + " }");
}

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

}  // namespace kelvane
