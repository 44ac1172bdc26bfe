// "d3d12screencapturesrc": monitor capture into frames carrying the Direct3D 12 memory feature; the live stream brings them to system memory with "d3d12download".
#pragma once

#include "screen_capture_source.hpp"

G_BEGIN_DECLS

#define KELVANE_TYPE_D3D12_SCREEN_CAPTURE_SOURCE (kelvane_d3d12_screen_capture_source_get_type())
G_DECLARE_FINAL_TYPE(D3D12ScreenCaptureSrc, kelvane_d3d12_screen_capture_source, KELVANE, D3D12_SCREEN_CAPTURE_SOURCE, KelvaneScreenCaptureSource)

G_END_DECLS
