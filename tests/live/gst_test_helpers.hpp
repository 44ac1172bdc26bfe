// Small helpers the live tests share: GStreamer set-up and reading properties back.
#pragma once

#include <gst/gst.h>

#include <string>

#include "gstreamer/gst_ptr.hpp"

namespace kelvane::testing {

// Initialises GStreamer through the program's own initialisation (once per process).
void ensure_gstreamer();

// The property's value in GStreamer's serialised form ("3500", "true", "cbr", "zerolatency").
std::string property_text(gpointer object, const char* name);

// Takes the factory out of the registry for the rest of this process, as on a machine without it (its plugin
// is loaded first, so that loading it later does not bring the factory back).
void remove_factory(const char* factory);

}  // namespace kelvane::testing
