/*
 * Serves local files over HTTP on the loopback address, one request per connection, each on a
 * worker thread of GLib's threaded socket service. The constructor settles the prefix, the host
 * text and the limits before the service starts; from then on the threads only read that shared
 * state, so it needs no lock. A connection goes from on_run to serve, which reads the request line
 * and headers through HeadReader and either refuses the request or hands it to respond. That opens
 * the file, settles the byte range and copies the body to the socket.
 */
#include "shell/asset_server.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "shell/asset_protocol.hpp"
#include "shell/asset_table.hpp"
#include "shell/shell.hpp"

namespace kelvane::shell {

namespace {

// Worker threads serving at once; a connection beyond these waits until one is free.
constexpr int max_connections = 16;
// In seconds, the unit g_socket_set_timeout takes. When a client stops taking the body, the
// blocked write fails after this long, which ends the copy and frees the thread.
constexpr guint socket_timeout_s = 30;
constexpr std::size_t max_header_lines = 100;
// After a refusal the server stops writing and reads (and drops) a little more for a short while, so the
// client sees the answer rather than a reset of its unread bytes.
constexpr gint64 refusal_linger_us = 1'000'000;
constexpr std::size_t refusal_linger_bytes = 64 * 1024;

bool automation() {
  // Read once, at the first call; a later change of the environment has no effect.
  static const bool on = std::getenv("KELVANE_AUTOMATION") != nullptr;
  return on;
}

long long now_ms() { return static_cast<long long>(g_get_monotonic_time() / 1000); }

// Under automation each answer is told when it begins and when its body ends, with how much of it the client
// took before it let go: the media player drops and asks again many times while it copies a file.
void tell(int status, const std::string& range) {
  if (!automation()) return;
  std::printf("[asset] %d %s at %lld ms\n", status, range.c_str(), now_ms());
  std::fflush(stdout);
}

void tell_sent(std::uint64_t sent, std::uint64_t count) {
  if (!automation()) return;
  std::printf("[asset] sent %llu of %llu bytes at %lld ms\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(count), now_ms());
  std::fflush(stdout);
}

// Reads a request's head from the socket itself, line by line, within the request's limits and deadline.
class HeadReader {
 public:
  enum class Outcome { line, too_long, timed_out, closed };

  // Keeps a reference to the limits, which must outlive the reader. The deadline is fixed here for
  // the whole head, so a slow line leaves less time for the next.
  HeadReader(GSocket* socket, const AssetRequestLimits& limits)
      : socket_(socket),
        limits_(limits),
        deadline_us_(g_get_monotonic_time() +
                     std::chrono::duration_cast<std::chrono::microseconds>(limits.head_deadline).count()) {}

  // The next line without its line end (CRLF or LF).
  Outcome read_line(std::string& line) {
    for (;;) {
      // One receive may bring several lines, so buffered bytes are searched before the socket is
      // read again. In "GET / HTTP/1.1\r\nHost: x\r\n" the first call gives 14 characters and
      // moves at_ to 16, the start of the next line.
      const auto end = buffer_.find('\n', at_);
      if (end != std::string::npos) {
        std::size_t length = end - at_;
        if (length > 0 && buffer_[end - 1] == '\r') --length;
        if (length > limits_.line_bytes) return Outcome::too_long;
        line.assign(buffer_, at_, length);
        at_ = end + 1;
        return Outcome::line;
      }
      // Consumed lines stay in the buffer, so its size counts the whole head so far, while size
      // minus at_ counts only the unfinished line.
      if (buffer_.size() - at_ > limits_.line_bytes || buffer_.size() >= limits_.head_bytes) return Outcome::too_long;
      const gint64 left_us = deadline_us_ - g_get_monotonic_time();
      if (left_us <= 0) return Outcome::timed_out;
      GError* error = nullptr;
      if (!g_socket_condition_timed_wait(socket_, G_IO_IN, left_us, nullptr, &error)) {
        const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        g_clear_error(&error);
        return timed_out ? Outcome::timed_out : Outcome::closed;
      }
      // Never more than the head may still hold.
      char chunk[4096];
      // At least 1, since the check above has returned when the buffer is full; asking for 0 bytes
      // would look like a closed connection.
      const std::size_t room = std::min(sizeof chunk, limits_.head_bytes - buffer_.size());
      const gssize n = g_socket_receive(socket_, chunk, room, nullptr, &error);
      if (n <= 0) {
        const bool again = n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        g_clear_error(&error);
        if (again) continue;  // the deadline above still bounds this
        return Outcome::closed;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  GSocket* socket_;
  const AssetRequestLimits& limits_;
  const gint64 deadline_us_;
  std::string buffer_;
  std::size_t at_ = 0;
};

}  // namespace

struct AssetServer::State {
  GSocketService* service = nullptr;
  std::string prefix;  // "/<secret>/"
  std::string host;    // "127.0.0.1:<port>"
  AssetRequestLimits limits;

  // Runs on a worker thread, with the State given at connect time as data. TRUE ends the signal's
  // emission: the connection counts as handled.
  static gboolean on_run(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    static_cast<State*>(data)->serve(connection);
    return TRUE;
  }

  void serve(GSocketConnection* connection) {
    GSocket* socket = g_socket_connection_get_socket(connection);
    g_socket_set_timeout(socket, socket_timeout_s);
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    // One request per connection: enough for a media element, and nothing to keep track of.
    HeadReader reader(socket, limits);
    // A closed outcome gets no answer, as the client has ended the exchange.
    auto refuse = [&](HeadReader::Outcome outcome, int too_long_status, const char* too_long_reason) {
      if (outcome == HeadReader::Outcome::too_long) answer_without_body(out, too_long_status, too_long_reason);
      else if (outcome == HeadReader::Outcome::timed_out) answer_without_body(out, 408, "Request Timeout");
    };
    // Cleared only when respond takes over; every other path lingers before the close.
    bool refused = true;
    std::string request_line;
    if (const auto outcome = reader.read_line(request_line); outcome != HeadReader::Outcome::line) {
      refuse(outcome, 414, "URI Too Long");
    } else if (!names_this_server(request_line)) {
      // Nothing more is read from a request that does not carry the secret.
      answer_without_body(out, 404, "Not Found");
    } else {
      std::optional<std::string> range_header, host_header;
      HeadReader::Outcome outcome = HeadReader::Outcome::line;
      std::string text;
      // Allows 100 header lines: they take i from 0 to 99, and the read at i = 100 must give the
      // empty line that ends the head, or the request is refused with 431.
      for (std::size_t i = 0; i <= max_header_lines; ++i) {
        outcome = reader.read_line(text);
        if (outcome != HeadReader::Outcome::line || text.empty()) break;
        if (i == max_header_lines) {
          outcome = HeadReader::Outcome::too_long;
          break;
        }
        // A line without a colon is skipped, not refused. Of a repeated header the last value
        // counts.
        const auto colon = text.find(':');
        if (colon == std::string::npos) continue;
        std::string name = text.substr(0, colon), value = text.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (g_ascii_strcasecmp(name.c_str(), "Range") == 0) range_header = value;
        if (g_ascii_strcasecmp(name.c_str(), "Host") == 0) host_header = value;
      }
      if (outcome != HeadReader::Outcome::line) {
        refuse(outcome, 431, "Request Header Fields Too Large");
      } else {
        refused = false;
        respond(request_line, range_header, host_header, out);
      }
    }
    if (refused) linger(socket);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  }

  // Closes only the writing half, so the client sees where the answer ends, then drops what still
  // arrives until the time or byte allowance is used up or the client closes.
  static void linger(GSocket* socket) {
    if (!g_socket_shutdown(socket, FALSE, TRUE, nullptr)) return;
    const gint64 until = g_get_monotonic_time() + refusal_linger_us;
    char chunk[4096];
    for (std::size_t dropped = 0; dropped < refusal_linger_bytes;) {
      const gint64 left = until - g_get_monotonic_time();
      if (left <= 0 || !g_socket_condition_timed_wait(socket, G_IO_IN, left, nullptr, nullptr)) return;
      const gssize n = g_socket_receive(socket, chunk, sizeof chunk, nullptr, nullptr);
      if (n <= 0) return;
      dropped += static_cast<std::size_t>(n);
    }
  }

  // "GET|HEAD /<secret>/... HTTP/1.1".
  bool names_this_server(const std::string& request_line) const {
    // The target lies between the first and the last space, and the final comparison keeps the
    // whole prefix inside it. In "GET /<secret>/ HTTP/1.1" the prefix is 50 characters and the
    // last space is at 54, so 3 + 1 + 50 just fits.
    const auto first = request_line.find(' '), last = request_line.rfind(' ');
    if (first == std::string::npos || last <= first) return false;
    const std::string_view method(request_line.data(), first);
    if (method != "GET" && method != "HEAD") return false;
    return request_line.compare(first + 1, prefix.size(), prefix) == 0 && first + 1 + prefix.size() <= last;
  }

  static void answer_without_body(GOutputStream* out, int status, const char* reason) {
    tell(status, "");
    const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
  }

  // Answers a request whose head was read in full. HEAD takes the same path as GET up to the
  // headers, so both announce the same length, but only GET copies a body.
  void respond(const std::string& request_line, const std::optional<std::string>& range_header,
               const std::optional<std::string>& host_header, GOutputStream* out) {
    // Every line in `extra` must bring its own CRLF, because the fixed headers follow it directly.
    auto head = [&](int status, const char* reason, const std::string& extra) {
      const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
                               "Accept-Ranges: bytes\r\nAccess-Control-Allow-Origin: " + app_origin +
                               "\r\nConnection: close\r\n\r\n";
      g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
    };
    auto not_found = [&] {
      tell(404, "");
      head(404, "Not Found", "Content-Length: 0\r\n");
    };
    // "GET /<secret>/<encoded path> HTTP/1.1" addressed to this server by its own address only.
    const auto first = request_line.find(' '), last = request_line.rfind(' ');
    // An absent Host header never equals the host, so it is refused like a wrong one.
    // "localhost:<port>" is refused too, even where it reaches the same socket.
    if (first == std::string::npos || last <= first || host_header != host) return not_found();
    const std::string method = request_line.substr(0, first);
    const std::string target = request_line.substr(first + 1, last - first - 1);
    if ((method != "GET" && method != "HEAD") || target.compare(0, prefix.size(), prefix) != 0) return not_found();
    // The prefix is swapped for the asset scheme's origin, so that one function turns both kinds
    // of address into a path: "/<secret>/a.mp4" becomes that origin followed by "/a.mp4".
    const std::optional<std::string> path =
        asset_path_from_uri(std::string(asset_origin) + "/" + target.substr(prefix.size()));
    // Without O_NONBLOCK, opening a named pipe that has no writer would hold the thread here,
    // before the type check below can turn it away. The flag is cleared again once the file is
    // known to be regular.
    const int fd = path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
    struct stat info {};
    // The check uses the open descriptor, not the path, so it describes the very file that is read
    // later even if the path is replaced meanwhile.
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      if (fd >= 0) ::close(fd);
      return not_found();
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const RangeAnswer range =
        resolve_range(range_header ? std::optional<std::string_view>(*range_header) : std::nullopt, size);
    const std::string type = "Content-Type: " + std::string(content_type_for(*path)) + "\r\n";
    std::uint64_t from = 0, count = size;
    if (range.kind == RangeAnswer::Kind::unsatisfiable) {
      ::close(fd);
      tell(416, "bytes */" + std::to_string(size));
      return head(416, "Range Not Satisfiable", "Content-Range: bytes */" + std::to_string(size) + "\r\nContent-Length: 0\r\n");
    }
    if (range.kind == RangeAnswer::Kind::partial) {
      // Both ends are inclusive, hence the + 1: first 100 and last 199 of a 1000-byte file give a
      // count of 100 and "bytes 100-199/1000".
      from = range.first;
      count = range.last - range.first + 1;
      const std::string content_range =
          "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
      tell(206, content_range);
      head(206, "Partial Content",
           type + "Content-Range: " + content_range + "\r\nContent-Length: " + std::to_string(count) + "\r\n");
    } else {
      tell(200, "");
      head(200, "OK", type + "Content-Length: " + std::to_string(size) + "\r\n");
    }
    if (method == "GET") {
      char buffer[1 << 16];
      std::uint64_t at = from, left = count;
      while (left > 0) {
        const ssize_t n = ::pread(fd, buffer, left < sizeof buffer ? left : sizeof buffer, static_cast<off_t>(at));
        // A file that shrank after its size was taken ends the loop early. The headers are already
        // sent, so the client learns of the shortfall only from the closing connection.
        if (n <= 0) break;
        if (!g_output_stream_write_all(out, buffer, static_cast<gsize>(n), nullptr, nullptr, nullptr)) break;
        // Advanced only after the whole chunk was written, so the figure given to tell_sent leaves
        // out a chunk that went out in part.
        at += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
      }
      tell_sent(at - from, count);
    }
    ::close(fd);
  }
};

// Each early return leaves origin_ and base_ empty, which is how a caller learns that nothing is
// served.
AssetServer::AssetServer(AssetRequestLimits limits) : state_(new State) {
  state_->limits = limits;
  // Only a negative result is a failure; 1 means the library was already initialised.
  if (sodium_init() < 0) return;
  unsigned char secret[24];
  randombytes_buf(secret, sizeof secret);
  // 24 bytes give 48 hexadecimal digits and a terminating NUL; with its two slashes the prefix has
  // 50 characters.
  char hex[sizeof secret * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, secret, sizeof secret);
  state_->prefix = std::string("/") + hex + "/";

  state_->service = g_threaded_socket_service_new(max_connections);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the system choose a free port; `bound` brings back the address actually taken.
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  GSocketAddress* bound = nullptr;
  GError* error = nullptr;
  const gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(state_->service), address, G_SOCKET_TYPE_STREAM,
                                                       G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error);
  g_object_unref(address);
  g_object_unref(loopback);
  if (!added) {
    std::fprintf(stderr, "[shell] the asset server cannot listen: %s\n", error ? error->message : "unknown error");
    g_clear_error(&error);
    return;
  }
  const guint16 port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  state_->host = "127.0.0.1:" + std::to_string(port);
  // The handler is connected and the host written before the start, as connections may be served
  // from then on.
  g_signal_connect(state_->service, "run", G_CALLBACK(State::on_run), state_);
  g_socket_service_start(state_->service);
  origin_ = "http://" + state_->host;
  // The trailing slash is dropped, so a path that begins with "/" can be appended.
  base_ = origin_ + state_->prefix.substr(0, state_->prefix.size() - 1);
}

AssetServer::~AssetServer() {
  // Null when the random source failed, since the constructor then returned before making a
  // service.
  if (state_->service != nullptr) {
    g_socket_service_stop(state_->service);
    g_socket_listener_close(G_SOCKET_LISTENER(state_->service));
    // The threads may still be serving; the state stays for them (the process is ending).
  }
}

}  // namespace kelvane::shell
