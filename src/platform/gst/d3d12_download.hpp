// "d3d12download": Direct3D 12 featured frames to system memory, behind "d3d12screencapturesrc".
#pragma once

#include "memory_download.hpp"

G_BEGIN_DECLS

#define KELVANE_TYPE_D3D12_DOWNLOAD (kelvane_d3d12_download_get_type())
G_DECLARE_FINAL_TYPE(D3D12Download, kelvane_d3d12_download, KELVANE, D3D12_DOWNLOAD, KelvaneMemoryDownload)

G_END_DECLS
