/*
 * Runs a Unix-socket server on one background thread, which accepts connections, gathers bytes per
 * client and cuts them into frames made of an opcode, a length and a text. loop() polls and reads,
 * and handle() records each whole frame and answers it through send() and send_text(). Tests get
 * the recorded frames as a copy taken under mutex_, while clients_ has no lock: it belongs to the
 * background thread until quit() has joined it. Flood threads write on duplicated descriptors and
 * watch the same stopping_ flag.
 */
#include "sharing/fake_discord.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kelvane::testing {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Each byte passes through unsigned char because a plain char may be signed, and a byte of 0x80 or
// more would then set all the higher bits. The bytes 2C 01 00 00 give 0x2C + (1 << 8) = 300.
std::uint32_t get_le32(const char* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
  return value;
}

void put_le32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

FakeDiscord::FakeDiscord(std::filesystem::path socket_path, Handshake handshake, bool ping_before_ready,
                         std::optional<uid_t> listener_uid)
    : path_(std::move(socket_path)), handshake_(handshake), ping_before_ready_(ping_before_ready) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path_.string();
  // sun_path must also hold the terminating zero, which the copy below takes along, so a name
  // exactly as long as the array is already refused.
  if (name.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + name);
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  // bind() fails on a path that exists, so a socket file left behind has to go first; a missing
  // file is no error here.
  std::filesystem::remove(path_);
  bool listening = false;
  auto open_listener = [&] {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    listening = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener_, 8) == 0;
  };
  if (listener_uid) {
    // The raw call changes only this thread's user, and keeps root as the saved one to come back to; the
    // kernel records the user who listens, which is what a client sees of its peer.
    std::thread([&] {
      // Only the effective user changes, as -1 leaves an id alone. If the change fails,
      // `listening` stays false and the constructor throws after the join.
      if (::syscall(SYS_setresuid, -1, *listener_uid, -1) != 0) return;
      open_listener();
      ::syscall(SYS_setresuid, -1, 0, -1);
    }).join();
  } else {
    open_listener();
  }
  if (!listening) throw std::runtime_error("cannot listen on " + name);
  // Started in the body rather than the initialiser list, because loop() uses members declared
  // after thread_, and those are constructed by now.
  thread_ = std::thread([this] { loop(); });
}

FakeDiscord::~FakeDiscord() { quit(); }

// A negative listener_ marks the work as done, so the destructor does nothing after an explicit
// quit(). The main thread is joined before the flooders because it is the one that adds to
// flooders_; once all are joined, clients_ can be read without a lock.
void FakeDiscord::quit() {
  if (listener_ < 0) return;
  stopping_ = true;
  thread_.join();
  for (std::thread& flooder : flooders_) flooder.join();
  flooders_.clear();
  for (Client& client : clients_) ::close(client.fd);
  clients_.clear();
  ::close(listener_);
  listener_ = -1;
  std::filesystem::remove(path_);
}

std::vector<DiscordFrame> FakeDiscord::frames() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return frames_;
}

bool FakeDiscord::wait_for_frames(std::size_t count, std::chrono::seconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (frames().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look counts frames that came during the final sleep, and makes a limit of zero a
  // plain check.
  return frames().size() >= count;
}

void FakeDiscord::send(int fd, std::uint32_t opcode, const OrderedJson& payload) { send_text(fd, opcode, payload.dump()); }

// The length counts bytes of text. For {"nonce":"ping-1"} with opcode 3 that is 18, so 26 bytes go
// out with the header. MSG_NOSIGNAL turns a client that has gone into a failed call instead of a
// SIGPIPE that would end the test process.
void FakeDiscord::send_text(int fd, std::uint32_t opcode, const std::string& text) {
  std::string bytes;
  put_le32(bytes, opcode);
  put_le32(bytes, static_cast<std::uint32_t>(text.size()));
  bytes += text;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

bool FakeDiscord::handle(Client& client) {
  while (client.pending.size() >= 8) {
    const std::uint32_t opcode = get_le32(client.pending.data());
    const std::uint32_t length = get_le32(client.pending.data() + 4);
    // An incomplete frame stays in pending until loop() has read more. With 20 bytes pending and a
    // length of 7, one frame takes 15 and the remaining 5 are too few for a header, so the loop
    // ends.
    if (client.pending.size() < 8 + std::size_t(length)) return true;
    DiscordFrame frame{opcode, client.pending.substr(8, length)};
    client.pending.erase(0, 8 + std::size_t(length));
    {
      std::lock_guard<std::mutex> hold(mutex_);
      frames_.push_back(frame);
    }
    // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
    // object; such a command is recorded but gets no answer.
    OrderedJson payload = OrderedJson::parse(frame.payload, nullptr, false);
    switch (opcode) {
      case 0:  // handshake
        if (handshake_ == Handshake::refuse) {
          send(client.fd, 2, OrderedJson{{"code", 4000}, {"message", "Invalid Client ID"}});
          return false;
        }
        if (handshake_ == Handshake::deep_ping) {
          // Put together as text, so no nested JSON value has to be built here: 9 + 400,000 +
          // 400,000 + 1 = 800,010 bytes.
          std::string deep = R"({"nonce":)";
          deep.append(deep_ping_levels, '[');
          deep.append(deep_ping_levels, ']');
          deep += "}";
          send_text(client.fd, 3, deep);
        }
        if (handshake_ == Handshake::ping_flood) {
          // A ping is always waiting: a thread of its own writes them for as long as the client takes them.
          const int fd = ::dup(client.fd);
          flooders_.emplace_back([this, fd] {
            // Many at a time, so that the client never finds the socket empty.
            std::string pings;
            const std::string text = R"({"nonce":"flood"})";
            for (int i = 0; i < 2000; ++i) {
              put_le32(pings, 3);
              put_le32(pings, static_cast<std::uint32_t>(text.size()));
              pings += text;
            }
            std::size_t at = 0;
            while (!stopping_) {
              pollfd writable{fd, POLLOUT, 0};
              // The timeout lets the thread notice stopping_ even while the client reads nothing
              // and the socket stays full.
              if (::poll(&writable, 1, 50) <= 0) continue;
              if ((writable.revents & POLLOUT) == 0) break;
              const ssize_t sent = ::send(fd, pings.data() + at, pings.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
              if (sent < 0 && errno != EAGAIN && errno != EINTR) break;
              // A send may stop in the middle of a ping, so the next one goes on from that byte to
              // keep the frames intact. The block holds 2000 pings of 25 bytes, 50,000 in all:
              // after 30,000 sent, the next call offers the other 20,000, and `at` then wraps to
              // 0.
              if (sent > 0) at = (at + static_cast<std::size_t>(sent)) % pings.size();
            }
            ::close(fd);
          });
          break;
        }
        if (ping_before_ready_) send(client.fd, 3, OrderedJson{{"nonce", "ping-1"}});
        send(client.fd, 1,
             OrderedJson{{"cmd", "DISPATCH"},
                         {"data", {{"v", 1}, {"user", {{"id", "1"}, {"username", "tester"}}}}},
                         {"evt", "READY"},
                         {"nonce", nullptr}});
        break;
      case 1:  // a command
        if (payload.is_object() && payload.value("cmd", "") == "SET_ACTIVITY") {
          OrderedJson data = nullptr;
          // operator[] adds a null for a missing key, and contains() is false on null, so a
          // command without args or activity is answered with null data.
          if (payload["args"].contains("activity")) data = payload["args"]["activity"];
          send(client.fd, 1,
               OrderedJson{{"cmd", "SET_ACTIVITY"}, {"data", data}, {"evt", nullptr}, {"nonce", payload["nonce"]}});
        }
        break;
      case 2:  // close
        return false;
      default: break;
    }
  }
  return true;
}

void FakeDiscord::loop() {
  while (!stopping_) {
    // Built anew each turn so that watched[i] matches clients_[i - 1]. A client accepted in this
    // turn goes to the end of clients_ and is first polled in the next one.
    std::vector<pollfd> watched{{listener_, POLLIN, 0}};
    for (const Client& client : clients_) watched.push_back({client.fd, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
    if (watched[0].revents & POLLIN) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ++connections_;
        clients_.push_back({fd, {}});
      }
    }
    for (std::size_t i = 1; i < watched.size(); ++i) {
      // Hang-ups and errors count as well as data: recv() then returns 0 or less, which closes the
      // client.
      if (watched[i].revents == 0) continue;
      Client& client = clients_[i - 1];
      char buffer[4096];
      ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
      bool keep = n > 0;
      if (keep) {
        client.pending.append(buffer, static_cast<std::size_t>(n));
        keep = handle(client);
      }
      if (!keep) {
        ::close(client.fd);
        // Only marked here, because erasing inside the loop would shift the later clients away
        // from their entries in watched.
        client.fd = -1;
      }
    }
    std::erase_if(clients_, [](const Client& client) { return client.fd < 0; });
  }
}

}  // namespace kelvane::testing
