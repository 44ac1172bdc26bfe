// The 13 arguments of a live start, as the page sends them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/stream_quality.hpp"

namespace kelvane {

struct StreamStartArgs {
  std::string video_host;
  std::uint16_t video_rtp_port = 0;
  std::uint16_t video_rtcp_port = 0;
  std::string audio_host;
  std::uint16_t audio_rtp_port = 0;
  std::uint16_t audio_rtcp_port = 0;
  std::optional<std::uint64_t> window_handle;
  std::optional<std::uint32_t> process_pid;
  std::optional<std::uint32_t> monitor_index;
  bool mic_enabled = false;
  std::optional<std::string> mic_device_id;
  bool mic_initially_muted = false;
  StreamQuality quality;
};

}  // namespace kelvane
