/*
 * Shows a live stream in the user's Discord client and takes it away again. Both operations lock
 * one shared state, which holds the client and whether it is connected. Setting the presence
 * connects when needed, while clearing never does. Trouble with Discord is printed and still
 * reported as success; only a poisoned lock reaches the caller as an error.
 */
#include "sharing/discord_presence.hpp"

#include "support/service_settings.hpp"

#include <chrono>
#include <cstdio>

#include "build_settings.hpp"

namespace kelvane {

namespace {

constexpr const char* presence_details = "Streaming via Kelvane";
constexpr const char* presence_state = "Live now";
constexpr const char* presence_large_image = "tarnwick_monogram";
constexpr const char* presence_large_text = "Kelvane";
constexpr const char* presence_button_label = "Watch Stream";

constexpr const char* lock_poisoned_text = "discord state lock poisoned: ";

// Diagnostics of the presence go to standard output, one whole line each.
void print_line(const std::string& line) {
  // The newline goes out in the same call as the text, so lines from several threads do not mix.
  // The flush makes them appear at once when the output is a pipe.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::int64_t seconds_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A system clock set before 1970 gives 0 instead of a negative start time.
  return seconds < 0 ? 0 : seconds;
}

}  // namespace

PoisonMutex<DiscordPresenceState>& discord_presence_state() {
  // Never destroyed: a blocking worker may still hold it while the process exits.
  static auto* state = new PoisonMutex<DiscordPresenceState>();
  return *state;
}

// Builds the value without sending anything. Discord counts the elapsed time from `start_seconds`,
// in seconds since 1970.
nlohmann::ordered_json stream_activity(const std::string& producer_id, std::int64_t start_seconds) {
  using OrderedJson = nlohmann::ordered_json;
  OrderedJson timestamps = OrderedJson::object();
  timestamps["start"] = start_seconds;
  OrderedJson assets = OrderedJson::object();
  assets["large_image"] = presence_large_image;
  assets["large_text"] = presence_large_text;
  OrderedJson button = OrderedJson::object();
  button["label"] = presence_button_label;
  button["url"] = std::string("https://") + service_settings().service_host + "?streamId=" + producer_id;

  OrderedJson activity = OrderedJson::object();
  activity["details"] = presence_details;
  activity["state"] = presence_state;
  activity["timestamps"] = std::move(timestamps);
  activity["assets"] = std::move(assets);
  // Discord expects a list of buttons, so the single one is wrapped in an array.
  activity["buttons"] = OrderedJson::array({std::move(button)});
  return activity;
}

// The lock is held while connecting and sending, so a second caller waits until the client's
// bounded waits are over. Call it where blocking is acceptable.
Status set_stream_presence(PoisonMutex<DiscordPresenceState>& state, const std::string& producer_id) {
  auto locked = state.lock();
  if (locked.poisoned) return make_error(std::string(lock_poisoned_text) + poisoned_lock_text);
  DiscordPresenceState& presence = *locked.guard;

  if (!presence.connected) {
    // The client is made once and kept after a failure; connect closes any earlier channel itself.
    if (!presence.client) presence.client.emplace(settings::discord_application_id);
    if (Status connected = presence.client->connect(); !connected) {
      print_line("[discord] connect failed (is Discord running?): " + connected.error());
      return Status::success();
    }
    presence.connected = true;
  }

  // The start is the time of this call, so setting the presence again restarts the elapsed time.
  const nlohmann::ordered_json activity = stream_activity(producer_id, seconds_since_epoch());
  if (Status sent = presence.client->set_activity(activity); !sent) {
    print_line("[discord] set_activity failed: " + sent.error());
    // Lowered after a refusal too, so the next set opens a new connection.
    presence.connected = false;
  }
  return Status::success();
}

Status clear_stream_presence(PoisonMutex<DiscordPresenceState>& state) {
  auto locked = state.lock();
  if (locked.poisoned) return make_error(std::string(lock_poisoned_text) + poisoned_lock_text);
  DiscordPresenceState& presence = *locked.guard;

  // Without a connection there is nothing to clear. After a successful clear the flag stays up,
  // and the next set reuses the channel.
  if (presence.connected && presence.client) {
    if (Status sent = presence.client->clear_activity(); !sent) {
      print_line("[discord] clear_activity failed: " + sent.error());
      presence.connected = false;
    }
  }
  return Status::success();
}

Status set_stream_presence(const std::string& producer_id) {
  return set_stream_presence(discord_presence_state(), producer_id);
}

Status clear_stream_presence() { return clear_stream_presence(discord_presence_state()); }

}  // namespace kelvane
