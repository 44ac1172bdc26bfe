// Our client of the Discord desktop client's local rich-presence channel: a Unix socket named discord-ipc-N
// in the user's runtime folder, carrying frames of a little-endian opcode and length followed by JSON.
// Every operation blocks, each wait bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace kelvane {

enum class DiscordOpcode : std::uint32_t {
  handshake = 0,
  frame = 1,
  close = 2,
  ping = 3,
  pong = 4,
};

// The socket paths tried in order: discord-ipc-0 to -9 in the first set of XDG_RUNTIME_DIR, TMPDIR, TMP and
// TEMP (else /tmp), then the same names in the folders of the sandboxed Discord packages below it. A socket
// whose listener runs as another user is passed over.
std::vector<std::filesystem::path> discord_ipc_candidates();

class RichPresenceClient {
 public:
  static constexpr std::chrono::seconds handshake_wait{5};
  static constexpr std::chrono::seconds reply_wait{5};
  static constexpr std::chrono::seconds write_wait{5};
  static constexpr std::uint32_t max_frame_length = 1 << 20;

  explicit RichPresenceClient(std::string application_id);
  ~RichPresenceClient();
  RichPresenceClient(const RichPresenceClient&) = delete;
  RichPresenceClient& operator=(const RichPresenceClient&) = delete;

  // Opens the channel (closing an earlier one) and performs the handshake with the application id; fails
  // when no Discord client answers or it refuses.
  Status connect();
  // SET_ACTIVITY with this process's id and `activity`.
  Status set_activity(const nlohmann::ordered_json& activity);
  // SET_ACTIVITY with this process's id and no activity, which takes the presence away.
  Status clear_activity();

 private:
  struct Frame {
    DiscordOpcode opcode;
    nlohmann::json payload;
  };
  enum class ReadOutcome { frame, timed_out, failed };

  Status send_set_activity(nlohmann::ordered_json args);
  Status write_frame(DiscordOpcode opcode, const std::string& payload);
  // Reads one frame whose first byte arrives by `deadline` and whose rest arrives within the reply wait and by
  // `rest_limit`; on `failed` the text is in `failure`.
  ReadOutcome read_frame(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point rest_limit,
                         Frame& frame, std::string& failure);
  // Handles what Discord sent on its own since the last command: answers pings, notices a close.
  Status drain_pending();
  void disconnect();
  std::string next_nonce();

  std::string application_id_;
  int fd_ = -1;
  std::uint64_t nonce_counter_ = 0;
  std::uint64_t nonce_seed_;
};

}  // namespace kelvane
