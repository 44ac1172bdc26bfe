// A stand-in for the Discord desktop client's rich-presence socket: listens on a Unix socket, records every
// frame it receives and answers the handshake and SET_ACTIVITY the way Discord does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace kelvane::testing {

struct DiscordFrame {
  std::uint32_t opcode = 0;
  std::string payload;  // the JSON text exactly as it arrived
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(payload); }
};

class FakeDiscord {
 public:
  // accept and refuse answer the handshake as Discord does; deep_ping sends, before READY, a ping whose payload
  // nests `deep_ping_levels` deep; ping_flood never sends READY and keeps pings coming as fast as the client
  // reads them.
  enum class Handshake { accept, refuse, deep_ping, ping_flood };
  static constexpr int deep_ping_levels = 400'000;

  // With `listener_uid`, the socket is made and listened on as that user (the process must be root).
  explicit FakeDiscord(std::filesystem::path socket_path, Handshake handshake = Handshake::accept,
                       bool ping_before_ready = false, std::optional<uid_t> listener_uid = std::nullopt);
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  // Discord quits: every connection and the listener close and the socket file goes.
  void quit();

  std::vector<DiscordFrame> frames() const;
  // Waits (bounded) until at least `count` frames have arrived.
  bool wait_for_frames(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) const;
  int connections() const { return connections_.load(); }

 private:
  struct Client {
    int fd;
    std::string pending;
  };
  void loop();
  // Handles the whole frames in `client.pending`; false when the connection is to be closed.
  bool handle(Client& client);
  void send(int fd, std::uint32_t opcode, const nlohmann::ordered_json& payload);
  void send_text(int fd, std::uint32_t opcode, const std::string& text);

  std::filesystem::path path_;
  Handshake handshake_;
  bool ping_before_ready_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::vector<Client> clients_;
  std::thread thread_;
  std::vector<std::thread> flooders_;
  mutable std::mutex mutex_;
  std::vector<DiscordFrame> frames_;
};

}  // namespace kelvane::testing
