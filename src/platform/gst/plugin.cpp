// The plugin that registers our stand-ins for the platform's capture, conversion, encoding and sound
// elements under the factory names the pipelines create.
#include <gst/gst.h>

#include "d3d11_convert.hpp"
#include "d3d11_download.hpp"
#include "d3d11_screen_capture_source.hpp"
#include "d3d12_download.hpp"
#include "d3d12_screen_capture_source.hpp"
#include "dx9_screen_capture_source.hpp"
#include "nv_d3d11_h264_encoder.hpp"
#include "nv_h264_encoder.hpp"
#include "wasapi2_device_provider.hpp"
#include "wasapi2_source.hpp"

// Our element types are named so that an instance's default name is its factory name with a number
// (d3d11convert0), as with the elements they stand in for: failure texts name elements by it.
static gboolean plugin_init(GstPlugin* plugin) {
  struct Registration {
    const char* name;
    GType type;
  };
  const Registration elements[] = {
      {"d3d11screencapturesrc", KELVANE_TYPE_D3D11_SCREEN_CAPTURE_SOURCE},
      {"d3d12screencapturesrc", KELVANE_TYPE_D3D12_SCREEN_CAPTURE_SOURCE},
      {"dx9screencapsrc", KELVANE_TYPE_DX9_SCREEN_CAPTURE_SOURCE},
      {"d3d11convert", KELVANE_TYPE_D3D11_CONVERT},
      {"d3d11download", KELVANE_TYPE_D3D11_DOWNLOAD},
      {"d3d12download", KELVANE_TYPE_D3D12_DOWNLOAD},
      {"nvh264enc", KELVANE_TYPE_NV_H264_ENCODER},
      {"nvd3d11h264enc", KELVANE_TYPE_NV_D3D11_H264_ENCODER},
      {"wasapi2src", KELVANE_TYPE_WASAPI2_SOURCE},
  };
  for (const Registration& element : elements) {
    if (!gst_element_register(plugin, element.name, GST_RANK_PRIMARY, element.type)) return FALSE;
  }
  return gst_device_provider_register(plugin, "wasapi2deviceprovider", GST_RANK_PRIMARY,
                                      KELVANE_TYPE_WASAPI2_DEVICE_PROVIDER);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kelvane,
                  "Kelvane's stand-ins for the platform's screen capture, GPU conversion, hardware H.264 and "
                  "sound capture elements",
                  plugin_init, VERSION, "GPL", GST_PACKAGE_NAME, GST_PACKAGE_ORIGIN)
