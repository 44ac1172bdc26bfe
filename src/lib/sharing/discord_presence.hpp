// The rich presence shown in the user's Discord client while they are live. Optional by nature: a Discord
// that is closed or fails costs a diagnostic line, never a failed command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sharing/discord_ipc.hpp"
#include "support/poison_mutex.hpp"
#include "support/result.hpp"

namespace kelvane {

struct DiscordPresenceState {
  // Made at the first connect attempt and kept for the life of the process; later attempts reuse it.
  std::optional<RichPresenceClient> client;
  bool connected = false;
};

// The process-wide state, created on first use.
PoisonMutex<DiscordPresenceState>& discord_presence_state();

// The activity of a live stream: its start time in whole seconds since the epoch and the viewer address of
// `producer_id` (put into the address as given).
nlohmann::ordered_json stream_activity(const std::string& producer_id, std::int64_t start_seconds);

// Sets the streaming presence, connecting first when not connected. Fails only on a poisoned lock.
Status set_stream_presence(const std::string& producer_id);
// Takes the presence away when connected; never connects. Fails only on a poisoned lock.
Status clear_stream_presence();

// The same on a given state, so that tests can keep one of their own.
Status set_stream_presence(PoisonMutex<DiscordPresenceState>& state, const std::string& producer_id);
Status clear_stream_presence(PoisonMutex<DiscordPresenceState>& state);

}  // namespace kelvane
