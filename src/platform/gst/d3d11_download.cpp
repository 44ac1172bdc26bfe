/*
 * Defines a download element that differs from its base class only in the caps feature it names
 * and its description. Class setup hands the Direct3D 11 feature to KelvaneMemoryDownload; no
 * frame or caps methods are overridden here, so those stay with the base class.
 */
#include "d3d11_download.hpp"

#include "caps_features.hpp"

GST_DEBUG_CATEGORY_STATIC(kelvane_d3d11_download_debug);
#define GST_CAT_DEFAULT kelvane_d3d11_download_debug

struct _D3D11Download {
  KelvaneMemoryDownload parent;
};

G_DEFINE_TYPE(D3D11Download, kelvane_d3d11_download, KELVANE_TYPE_MEMORY_DOWNLOAD)

static void kelvane_d3d11_download_class_init(D3D11DownloadClass* klass) {
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  kelvane_memory_download_class_set_feature(KELVANE_MEMORY_DOWNLOAD_CLASS(klass), KELVANE_CAPS_FEATURE_D3D11_MEMORY);
  gst_element_class_set_static_metadata(element_class, "Direct3D11 downloader", "Filter/Video",
                                        "Brings Direct3D11-featured frames to system memory", "Kelvane developers");
  GST_DEBUG_CATEGORY_INIT(kelvane_d3d11_download_debug, "d3d11download", 0, "Direct3D11-featured frames to system memory");
}

static void kelvane_d3d11_download_init(D3D11Download* self) {}
