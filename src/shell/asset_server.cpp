#include "shell/asset_server.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "shell/asset_protocol.hpp"
#include "shell/asset_table.hpp"
#include "shell/shell.hpp"

namespace kelvane::shell {

namespace {

constexpr int max_connections = 16;
constexpr guint socket_timeout_s = 30;
constexpr std::size_t max_header_lines = 100;

void tell(int status, const std::string& range) {
  static const bool automation = std::getenv("KELVANE_AUTOMATION") != nullptr;
  if (!automation) return;
  std::printf("[asset] %d %s\n", status, range.c_str());
  std::fflush(stdout);
}

}  // namespace

struct AssetServer::State {
  GSocketService* service = nullptr;
  std::string prefix;  // "/<secret>/"
  std::string host;    // "127.0.0.1:<port>"

  static gboolean on_run(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    static_cast<State*>(data)->serve(connection);
    return TRUE;
  }

  void serve(GSocketConnection* connection) {
    g_socket_set_timeout(g_socket_connection_get_socket(connection), socket_timeout_s);
    GDataInputStream* in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    g_data_input_stream_set_newline_type(in, G_DATA_STREAM_NEWLINE_TYPE_ANY);
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    // One request per connection: enough for a media element, and nothing to keep track of.
    gsize length = 0;
    gchar* request_line = g_data_input_stream_read_line(in, &length, nullptr, nullptr);
    std::optional<std::string> range_header, host_header;
    for (std::size_t i = 0; i < max_header_lines; ++i) {
      gchar* line = g_data_input_stream_read_line(in, &length, nullptr, nullptr);
      if (line == nullptr || *line == '\0') {
        g_free(line);
        break;
      }
      std::string text(line);
      g_free(line);
      const auto colon = text.find(':');
      if (colon == std::string::npos) continue;
      std::string name = text.substr(0, colon), value = text.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (g_ascii_strcasecmp(name.c_str(), "Range") == 0) range_header = value;
      if (g_ascii_strcasecmp(name.c_str(), "Host") == 0) host_header = value;
    }
    respond(request_line != nullptr ? std::string(request_line) : std::string(), range_header, host_header, out);
    g_free(request_line);
    g_object_unref(in);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  }

  void respond(const std::string& request_line, const std::optional<std::string>& range_header,
               const std::optional<std::string>& host_header, GOutputStream* out) {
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
    if (first == std::string::npos || last <= first || host_header != host) return not_found();
    const std::string method = request_line.substr(0, first);
    const std::string target = request_line.substr(first + 1, last - first - 1);
    if ((method != "GET" && method != "HEAD") || target.compare(0, prefix.size(), prefix) != 0) return not_found();
    const std::optional<std::string> path =
        asset_path_from_uri(std::string(asset_origin) + "/" + target.substr(prefix.size()));
    const int fd = path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
    struct stat info {};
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
        if (n <= 0) break;
        if (!g_output_stream_write_all(out, buffer, static_cast<gsize>(n), nullptr, nullptr, nullptr)) break;
        at += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
      }
    }
    ::close(fd);
  }
};

AssetServer::AssetServer() : state_(new State) {
  if (sodium_init() < 0) return;
  unsigned char secret[24];
  randombytes_buf(secret, sizeof secret);
  char hex[sizeof secret * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, secret, sizeof secret);
  state_->prefix = std::string("/") + hex + "/";

  state_->service = g_threaded_socket_service_new(max_connections);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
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
  g_signal_connect(state_->service, "run", G_CALLBACK(State::on_run), state_);
  g_socket_service_start(state_->service);
  origin_ = "http://" + state_->host;
  base_ = origin_ + state_->prefix.substr(0, state_->prefix.size() - 1);
}

AssetServer::~AssetServer() {
  if (state_->service != nullptr) {
    g_socket_service_stop(state_->service);
    g_socket_listener_close(G_SOCKET_LISTENER(state_->service));
    // The threads may still be serving; the state stays for them (the process is ending).
  }
}

}  // namespace kelvane::shell
