// "d3d11download": Direct3D 11 featured frames to system memory, for the preview and recording branches.
#pragma once

#include "memory_download.hpp"

G_BEGIN_DECLS

#define KELVANE_TYPE_D3D11_DOWNLOAD (kelvane_d3d11_download_get_type())
G_DECLARE_FINAL_TYPE(D3D11Download, kelvane_d3d11_download, KELVANE, D3D11_DOWNLOAD, KelvaneMemoryDownload)

G_END_DECLS
