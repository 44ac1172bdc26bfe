/*
 * Defines the Direct3D 12 counterpart of the download element, with no state or frame handling of
 * its own. Class setup gives KelvaneMemoryDownload the Direct3D 12 feature and registers the
 * description and log category; the methods that handle caps and frames are inherited.
 */
#include "d3d12_download.hpp"

#include "caps_features.hpp"

GST_DEBUG_CATEGORY_STATIC(kelvane_d3d12_download_debug);
#define GST_CAT_DEFAULT kelvane_d3d12_download_debug

struct _D3D12Download {
  KelvaneMemoryDownload parent;
};

G_DEFINE_TYPE(D3D12Download, kelvane_d3d12_download, KELVANE_TYPE_MEMORY_DOWNLOAD)

static void kelvane_d3d12_download_class_init(D3D12DownloadClass* klass) {
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  kelvane_memory_download_class_set_feature(KELVANE_MEMORY_DOWNLOAD_CLASS(klass), KELVANE_CAPS_FEATURE_D3D12_MEMORY);
  gst_element_class_set_static_metadata(element_class, "Direct3D12 downloader", "Filter/Video",
                                        "Brings Direct3D12-featured frames to system memory", "Kelvane developers");
  GST_DEBUG_CATEGORY_INIT(kelvane_d3d12_download_debug, "d3d12download", 0, "Direct3D12-featured frames to system memory");
}

static void kelvane_d3d12_download_init(D3D12Download* self) {}
