// The caps features of the platform's GPU memory that our elements carry on plain system memory: they only
// make the pipelines negotiate as the platform's elements would; the frames stay in ordinary buffers.
#pragma once

#define KELVANE_CAPS_FEATURE_D3D11_MEMORY "memory:D3D11Memory"
#define KELVANE_CAPS_FEATURE_D3D12_MEMORY "memory:D3D12Memory"
