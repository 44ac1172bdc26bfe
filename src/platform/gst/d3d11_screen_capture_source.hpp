// "d3d11screencapturesrc": captures one window by its X window id, or a monitor by index, into frames that
// carry the Direct3D 11 memory feature, so the zero-copy chain of the live stream negotiates as it would on
// the platform the element comes from.
#pragma once

#include "screen_capture_source.hpp"

G_BEGIN_DECLS

#define KELVANE_TYPE_D3D11_SCREEN_CAPTURE_SOURCE (kelvane_d3d11_screen_capture_source_get_type())
G_DECLARE_FINAL_TYPE(D3D11ScreenCaptureSrc, kelvane_d3d11_screen_capture_source, KELVANE,
                     D3D11_SCREEN_CAPTURE_SOURCE, KelvaneScreenCaptureSource)

#define KELVANE_TYPE_D3D11_SCREEN_CAPTURE_API (kelvane_d3d11_screen_capture_api_get_type())
GType kelvane_d3d11_screen_capture_api_get_type(void);

typedef enum {
  KELVANE_D3D11_SCREEN_CAPTURE_API_DXGI = 0,
  KELVANE_D3D11_SCREEN_CAPTURE_API_WGC = 1,
} KelvaneD3D11ScreenCaptureAPI;

G_END_DECLS
