// "d3d11convert": colour conversion and scaling between frames that carry the Direct3D 11 memory feature,
// so the live stream's zero-copy chain (screen source, converter, caps filter, encoder) keeps the feature
// from end to end. The work is done in system memory by GStreamer's video converter.
#pragma once

#include <gst/video/gstvideofilter.h>

G_BEGIN_DECLS

#define KELVANE_TYPE_D3D11_CONVERT (kelvane_d3d11_convert_get_type())
G_DECLARE_FINAL_TYPE(D3D11Convert, kelvane_d3d11_convert, KELVANE, D3D11_CONVERT, GstVideoFilter)

G_END_DECLS
