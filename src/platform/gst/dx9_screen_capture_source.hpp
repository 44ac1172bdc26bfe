// "dx9screencapsrc": monitor capture into plain system-memory frames, the last screen source before the test pattern.
#pragma once

#include "screen_capture_source.hpp"

G_BEGIN_DECLS

#define KELVANE_TYPE_DX9_SCREEN_CAPTURE_SOURCE (kelvane_dx9_screen_capture_source_get_type())
G_DECLARE_FINAL_TYPE(Dx9ScreenCapSrc, kelvane_dx9_screen_capture_source, KELVANE, DX9_SCREEN_CAPTURE_SOURCE, KelvaneScreenCaptureSource)

G_END_DECLS
