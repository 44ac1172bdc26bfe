// Where the watermark image of recordings and clips lies: "watermark.png" in the resource directory.
#pragma once

#include <filesystem>
#include <optional>

#include "bridge/app_handle.hpp"

namespace kelvane {

enum class WatermarkUser { recording, clip_export };

// The watermark file when it exists; a recording says on standard error why it goes without one, a clip
// export goes without one silently.
std::optional<std::filesystem::path> find_watermark_file(const AppHandle& app, WatermarkUser user);

}  // namespace kelvane
