/*
 * Talks to a local Discord client over a non-blocking Unix socket, with poll supplying the waits
 * so that each has a deadline. Connecting walks the candidate paths, sends the handshake and reads
 * frames until READY. A command first drains what has piled up, then writes one frame and reads
 * until the reply with its nonce turns up. The methods share `fd_`, where -1 means not connected,
 * so a successful connect must come before any command. Trouble on the stream closes the socket,
 * and the caller has to connect again.
 */
#include "sharing/discord_ipc.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include "sharing/reply_json.hpp"

namespace kelvane {

namespace {

using Clock = std::chrono::steady_clock;
using OrderedJson = nlohmann::ordered_json;

// Also gives the upper number in connect's error text, so the two stay in step.
constexpr int discord_ipc_slots = 10;
// Below the runtime folder, where the sandboxed packages of the Discord client put their sockets.
constexpr const char* sandboxed_folders[] = {"app/com.discordapp.Discord", "snap.discord"};
// How many frames Discord may have sent unasked before a command, read and set aside in one go.
constexpr int max_pending_frames = 64;
// Discord's frames are a few levels deep. A deeper one is refused as it is read: a ping's payload is written
// back, and writing out a value nested a few hundred thousand levels deep would run off the stack.
constexpr std::size_t max_frame_depth = 128;

// For example, code 2 on Linux gives "No such file or directory (os error 2)". Pass errno straight
// away, before another call can overwrite it.
std::string system_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::filesystem::path runtime_folder() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset, and the next name is tried.
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

// Cuts down to whole milliseconds, so 0.9 ms left gives 0 and poll returns at once. The lower
// bound matters: poll takes a negative timeout as "wait for ever". The upper bound keeps the value
// within an int; a deadline more than 60 s away would be reported as timed out early, while the
// waits used here are 5 s.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// `error` is filled in for `failed` alone; `closed` comes only from read_exact.
enum class Io { done, timed_out, closed, failed };

// Waits until `fd` is ready for `events` or `deadline` passes.
Io wait_for(int fd, short events, Clock::time_point deadline, int& error) {
  for (;;) {
    pollfd poll_fd{fd, events, 0};
    const int ready = ::poll(&poll_fd, 1, milliseconds_until(deadline));
    // A hang-up or socket error also makes poll return above zero. `done` therefore means that the
    // next recv or send will not block, and that call then reports what happened.
    if (ready > 0) return Io::done;
    if (ready == 0) return Io::timed_out;
    // A signal cut the wait short. The deadline is a point in time, so the retry waits only for
    // what is left.
    if (errno == EINTR) continue;
    error = errno;
    return Io::failed;
  }
}

// Tries recv first and polls only when nothing is there, so bytes that have already arrived are
// taken even after the deadline. A short read is continued: an 8-byte header may come as 3 bytes
// and then 5. A size of 0 returns `done` without touching the socket.
Io read_exact(int fd, char* data, std::size_t size, Clock::time_point deadline, int& error) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    // At least one byte was asked for, so zero means that the peer has closed its end.
    if (n == 0) return Io::closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno;
      return Io::failed;
    }
    if (Io waited = wait_for(fd, POLLIN, deadline, error); waited != Io::done) return waited;
  }
  return Io::done;
}

// On a timeout or failure part of the data may already be with the peer. The stream is then cut
// inside a frame, so callers must drop the connection instead of sending again.
Io write_all(int fd, const char* data, std::size_t size, Clock::time_point deadline, int& error) {
  std::size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL: a Discord that has quit gives EPIPE here instead of killing the process.
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno;
      return Io::failed;
    }
    if (Io waited = wait_for(fd, POLLOUT, deadline, error); waited != Io::done) return waited;
  }
  return Io::done;
}

// Shifting makes the result independent of the host's byte order: 258 (0x0102) becomes 02 01 00
// 00.
void put_le32(char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The cast to unsigned char comes first because a plain char may be signed: a byte 0xFF would
// widen to 0xFFFFFFFF and set every higher bit as well.
std::uint32_t get_le32(const char* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
  return value;
}

// "message (code)" out of a close frame's or an error reply's payload.
std::string describe_refusal(const nlohmann::json& payload) {
  // Both members are optional and checked for type, since the payload is whatever the peer sent.
  // With {"code": 4000} alone the result is "no reason given (4000)".
  std::string message = "no reason given";
  if (payload.is_object()) {
    auto found = payload.find("message");
    if (found != payload.end() && found->is_string()) message = found->get<std::string>();
    auto code = payload.find("code");
    if (code != payload.end() && code->is_number_integer()) message += " (" + std::to_string(code->get<long long>()) + ")";
  }
  return message;
}

// A payload that is no object, a missing key and a value that is no string all give an empty
// string, so callers can compare the result directly. A nonce always contains a hyphen, so a frame
// without one never matches.
std::string text_member(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto found = payload.find(key);
  if (found == payload.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// The result refers into `payload`, or to the static null when there is no "data". The payload
// must therefore outlive the use of the result.
const nlohmann::json& data_member(const nlohmann::json& payload) {
  static const nlohmann::json none;
  if (!payload.is_object()) return none;
  auto found = payload.find("data");
  return found == payload.end() ? none : *found;
}

// Writes one line without indentation. Invalid UTF-8 is replaced by U+FFFD, where the default
// handler would throw.
std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Gives 3 folders times 10 slots, 30 paths, with all slots of the runtime folder ahead of the
// sandboxed ones. The environment is read anew on each call.
std::vector<std::filesystem::path> discord_ipc_candidates() {
  const std::filesystem::path base = runtime_folder();
  std::vector<std::filesystem::path> folders{base};
  for (const char* folder : sandboxed_folders) folders.push_back(base / folder);
  std::vector<std::filesystem::path> out;
  for (const auto& folder : folders) {
    for (int slot = 0; slot < discord_ipc_slots; ++slot) out.push_back(folder / ("discord-ipc-" + std::to_string(slot)));
  }
  return out;
}

RichPresenceClient::RichPresenceClient(std::string application_id)
    : application_id_(std::move(application_id)), nonce_seed_(std::random_device{}()) {
  // One draw supplies 32 bits: the first moves to the upper half and the second fills the lower.
  nonce_seed_ = (nonce_seed_ << 32) ^ std::random_device{}();
}

RichPresenceClient::~RichPresenceClient() { disconnect(); }

// Resetting to -1 makes a second call harmless; otherwise it could close an unrelated descriptor
// that had since been given the same number.
void RichPresenceClient::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The counter keeps nonces apart within one client, and the random seed makes a clash with another
// client unlikely. The longest text is 16 hex digits, a hyphen, 20 decimal digits and the
// terminator, 38 bytes, which fits the buffer.
std::string RichPresenceClient::next_nonce() {
  char text[40];
  std::snprintf(text, sizeof text, "%016llx-%llu", static_cast<unsigned long long>(nonce_seed_),
                static_cast<unsigned long long>(++nonce_counter_));
  return text;
}

// `fd_` stays open only when READY has arrived; every failing return leaves it at -1.
Status RichPresenceClient::connect() {
  disconnect();
  // Holds the latest error other than ENOENT, if there was one. A refused connection on slot 0
  // thus survives nine missing files after it.
  int last_error = ENOENT;
  bool passed_over_foreign = false;
  for (const auto& path : discord_ipc_candidates()) {
    const std::string name = path.string();
    sockaddr_un address{};
    // The name needs its terminating zero inside sun_path, so one of exactly that size is already
    // too long and is skipped.
    if (name.size() >= sizeof address.sun_path) continue;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    // SOCK_NONBLOCK is what makes recv and send return EAGAIN, on which the deadlines rest.
    // SOCK_CLOEXEC keeps the socket out of programs this process starts.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return make_error("cannot make a socket: " + system_error_text(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // Only a Discord of our own user is spoken to. Where the runtime folder is not the user's own (a shared
      // temporary folder when XDG_RUNTIME_DIR is unset), anyone may have made the socket; the kernel's word on
      // who listens behind it cannot be forged.
      ucred peer{};
      socklen_t peer_size = sizeof peer;
      // If the peer's identity cannot be read, the socket is passed over like a foreign one.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0 && peer.uid == ::geteuid()) {
        fd_ = fd;
        break;
      }
      passed_over_foreign = true;
      ::close(fd);
      continue;
    }
    // A socket file without a listener says more than a missing one.
    if (errno != ENOENT || last_error == ENOENT) last_error = errno;
    ::close(fd);
  }
  if (fd_ < 0) {
    // Foreign sockets are blamed only if no path gave a more telling error than ENOENT.
    const std::string reason = passed_over_foreign && last_error == ENOENT
                                   ? std::string("only sockets of another user were found")
                                   : system_error_text(last_error);
    return make_error("no Discord client answered on " + (runtime_folder() / "discord-ipc-0").string() +
                      " to -" + std::to_string(discord_ipc_slots - 1) + ": " + reason);
  }

  OrderedJson hello = OrderedJson::object();
  hello["v"] = 1;
  hello["client_id"] = application_id_;
  if (Status sent = write_frame(DiscordOpcode::handshake, dump(hello)); !sent) {
    disconnect();
    return sent;
  }

  // A peer that keeps sending frames other than READY cannot hold the handshake past its deadline.
  const auto deadline = Clock::now() + handshake_wait;
  for (;;) {
    Frame frame;
    std::string failure;
    // The clock is checked here because poll reports waiting bytes even with no time left. Passing
    // the deadline twice also keeps a frame that has begun from extending the wait.
    const ReadOutcome outcome =
        Clock::now() >= deadline ? ReadOutcome::timed_out : read_frame(deadline, deadline, frame, failure);
    if (outcome == ReadOutcome::timed_out) {
      disconnect();
      return make_error("Discord did not answer the handshake within " + std::to_string(handshake_wait.count()) +
                        " s");
    }
    if (outcome == ReadOutcome::failed) {
      disconnect();
      return make_error(failure);
    }
    switch (frame.opcode) {
      case DiscordOpcode::ping:
        if (Status answered = write_frame(DiscordOpcode::pong, frame.payload.dump()); !answered) {
          disconnect();
          return answered;
        }
        // Leaves the switch only; the loop goes on to the next frame.
        break;
      case DiscordOpcode::close:
        disconnect();
        return make_error("Discord refused the handshake: " + describe_refusal(frame.payload));
      case DiscordOpcode::frame: {
        const std::string event = text_member(frame.payload, "evt");
        if (event == "READY") return Status::success();
        if (event == "ERROR") {
          disconnect();
          return make_error("Discord refused the handshake: " + describe_refusal(data_member(frame.payload)));
        }
        break;
      }
      // read_frame does not check the opcode, so any 32-bit value can arrive here; unknown ones
      // are ignored.
      default: break;
    }
  }
}

Status RichPresenceClient::set_activity(const OrderedJson& activity) {
  OrderedJson args = OrderedJson::object();
  args["pid"] = static_cast<long long>(::getpid());
  args["activity"] = activity;
  return send_set_activity(std::move(args));
}

// The "activity" key is left out altogether, not sent as null.
Status RichPresenceClient::clear_activity() {
  OrderedJson args = OrderedJson::object();
  args["pid"] = static_cast<long long>(::getpid());
  return send_set_activity(std::move(args));
}

// Draining comes before the write so that old frames, or a close, are dealt with before the new
// command goes out.
Status RichPresenceClient::send_set_activity(OrderedJson args) {
  if (fd_ < 0) return make_error("not connected to Discord");
  if (Status drained = drain_pending(); !drained) {
    disconnect();
    return drained;
  }

  const std::string nonce = next_nonce();
  OrderedJson command = OrderedJson::object();
  command["cmd"] = "SET_ACTIVITY";
  command["args"] = std::move(args);
  command["nonce"] = nonce;
  if (Status sent = write_frame(DiscordOpcode::frame, dump(command)); !sent) {
    disconnect();
    return sent;
  }

  // Discord answers each command with the same nonce. A reply that is slow to come is not a failure: the
  // command has been delivered, and a late reply is set aside before the next command.
  const auto deadline = Clock::now() + reply_wait;
  for (;;) {
    Frame frame;
    std::string failure;
    const ReadOutcome outcome =
        Clock::now() >= deadline ? ReadOutcome::timed_out : read_frame(deadline, deadline, frame, failure);
    if (outcome == ReadOutcome::timed_out) return Status::success();
    if (outcome == ReadOutcome::failed) {
      disconnect();
      return make_error(failure);
    }
    switch (frame.opcode) {
      case DiscordOpcode::ping:
        if (Status answered = write_frame(DiscordOpcode::pong, frame.payload.dump()); !answered) {
          disconnect();
          return answered;
        }
        break;
      case DiscordOpcode::close:
        disconnect();
        return make_error("Discord closed the connection: " + describe_refusal(frame.payload));
      case DiscordOpcode::frame:
        // A late reply to an earlier command carries that command's nonce: one ending in "-3" is
        // skipped while "-4" is awaited.
        if (text_member(frame.payload, "nonce") != nonce) break;
        // The refusal concerns this command and the stream is still in step, so the connection
        // stays open.
        if (text_member(frame.payload, "evt") == "ERROR")
          return make_error("Discord refused SET_ACTIVITY: " + describe_refusal(data_member(frame.payload)));
        return Status::success();
      default: break;
    }
  }
}

Status RichPresenceClient::drain_pending() {
  for (int i = 0; i < max_pending_frames; ++i) {
    Frame frame;
    std::string failure;
    // A deadline of now makes the first poll return at once when nothing is waiting. A frame that
    // has begun still gets up to `reply_wait` to finish.
    const ReadOutcome outcome = read_frame(Clock::now(), Clock::now() + reply_wait, frame, failure);
    if (outcome == ReadOutcome::timed_out) return Status::success();
    if (outcome == ReadOutcome::failed) return make_error(failure);
    if (frame.opcode == DiscordOpcode::close)
      return make_error("Discord closed the connection: " + describe_refusal(frame.payload));
    // Ordinary frames, such as late replies, match neither test and are dropped.
    if (frame.opcode == DiscordOpcode::ping) {
      if (Status answered = write_frame(DiscordOpcode::pong, frame.payload.dump()); !answered) return answered;
    }
  }
  // After 64 frames the command goes ahead even if more are waiting; the reply loop skips those by
  // their nonce.
  return Status::success();
}

// The length counts the payload without the 8-byte header: 20 bytes under opcode 1 start with 01
// 00 00 00 14 00 00 00.
Status RichPresenceClient::write_frame(DiscordOpcode opcode, const std::string& payload) {
  std::string bytes(8, '\0');
  put_le32(bytes.data(), static_cast<std::uint32_t>(opcode));
  put_le32(bytes.data() + 4, static_cast<std::uint32_t>(payload.size()));
  bytes += payload;
  int error = 0;
  switch (write_all(fd_, bytes.data(), bytes.size(), Clock::now() + write_wait, error)) {
    case Io::done: return Status::success();
    case Io::timed_out: return make_error("Discord took no message for " + std::to_string(write_wait.count()) + " s");
    default: return make_error("cannot write to Discord: " + system_error_text(error));
  }
}

RichPresenceClient::ReadOutcome RichPresenceClient::read_frame(Clock::time_point deadline,
                                                               Clock::time_point rest_limit, Frame& frame,
                                                               std::string& failure) {
  int error = 0;
  // Nothing has arrived by the deadline: no frame. Once a frame has begun, its rest gets a wait of its own.
  const Io first = wait_for(fd_, POLLIN, deadline, error);
  if (first == Io::timed_out) return ReadOutcome::timed_out;
  if (first == Io::failed) {
    failure = "cannot read from Discord: " + system_error_text(error);
    return ReadOutcome::failed;
  }
  // The earlier limit wins: with 2 s left of a command's wait, the rest of the frame gets 2 s, not
  // 5.
  const auto rest_deadline = std::min(Clock::now() + reply_wait, rest_limit);
  char header[8];
  Io read = read_exact(fd_, header, sizeof header, rest_deadline, error);
  if (read == Io::done) {
    const std::uint32_t length = get_le32(header + 4);
    // Checked before the buffer is allocated, as the peer chooses this number; exactly 1,048,576
    // bytes still passes. The payload is left unread, so the stream is out of step and callers
    // disconnect.
    if (length > max_frame_length) {
      failure = "Discord sent a frame of " + std::to_string(length) + " bytes, more than a client takes";
      return ReadOutcome::failed;
    }
    std::string payload(length, '\0');
    read = read_exact(fd_, payload.data(), payload.size(), rest_deadline, error);
    if (read == Io::done) {
      frame.opcode = static_cast<DiscordOpcode>(get_le32(header));
      std::optional<nlohmann::json> parsed = parse_json_within_depth(payload, max_frame_depth);
      if (!parsed) {
        // The second parse only picks the wording, and runs only for a frame already refused.
        failure = nlohmann::json::accept(payload) ? "Discord sent a frame nested deeper than " +
                                                        std::to_string(max_frame_depth) + " levels"
                                                  : "Discord sent a frame that is not JSON";
        return ReadOutcome::failed;
      }
      frame.payload = std::move(*parsed);
      return ReadOutcome::frame;
    }
  }
  // `read` is never `done` here, since a complete frame has returned above.
  switch (read) {
    case Io::closed: failure = "Discord closed the connection"; break;
    case Io::timed_out: failure = "Discord stopped in the middle of a frame"; break;
    default: failure = "cannot read from Discord: " + system_error_text(error); break;
  }
  return ReadOutcome::failed;
}

}  // namespace kelvane
