// The loopback media origin against hostile local clients: a request line without an end, a header without
// an end, a head of many lines, a slow drip and a path without the secret are each answered and closed
// within the request's limits, and the process's memory stays bounded while they push tens of megabytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "shell/asset_server.hpp"

namespace kelvane::shell {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The server's listener lives on the default main context; a thread of the test turns it.
class MainContextThread {
 public:
  MainContextThread()
      : thread_([this] {
          while (!stop_) g_main_context_iteration(nullptr, TRUE);
        }) {}
  ~MainContextThread() {
    stop_ = true;
    g_main_context_wakeup(nullptr);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Peer {
  std::string head;            // sent first, at once
  std::size_t flood_bytes = 0;  // then this many bytes of 'a', with no line end
  std::chrono::milliseconds drip{0};  // when set, the flood goes one byte at a time at this pace
};

struct Outcome {
  std::string reply;
  std::size_t sent = 0;
  bool closed = false;  // the server ended the connection (an end of stream or a reset)
  Clock::duration took{};
};

// A client on loopback that sends what `peer` says while reading whatever comes back, for at most `budget`.
Outcome run_peer(int port, const Peer& peer, Clock::duration budget = 20s) {
  Outcome out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return out;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto start = Clock::now();
  const std::size_t total = peer.head.size() + peer.flood_bytes;
  const std::string flood(64 * 1024, 'a');
  auto next_drip = start;
  bool can_send = true;
  while (!out.closed && Clock::now() - start < budget) {
    const bool more = can_send && out.sent < total;
    const bool drip_due = peer.drip.count() == 0 || out.sent < peer.head.size() || Clock::now() >= next_drip;
    pollfd watch{fd, static_cast<short>(POLLIN | (more && drip_due ? POLLOUT : 0)), 0};
    ::poll(&watch, 1, 20);
    if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) out.reply.append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) out.closed = true;
    }
    if (!out.closed && (watch.revents & POLLOUT)) {
      const char* data;
      std::size_t length;
      if (out.sent < peer.head.size()) {
        data = peer.head.data() + out.sent;
        length = peer.head.size() - out.sent;
      } else {
        data = flood.data();
        length = std::min(flood.size(), total - out.sent);
        if (peer.drip.count() > 0) {
          length = 1;
          next_drip = Clock::now() + peer.drip;
        }
      }
      const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
      if (n > 0) out.sent += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) can_send = false;  // the server reset it
    }
  }
  out.took = Clock::now() - start;
  ::close(fd);
  return out;
}

std::string status_of(const std::string& reply) {
  const auto end = reply.find("\r\n");
  return reply.substr(0, end == std::string::npos ? reply.size() : end);
}

TEST(AssetServer, HostileClientsAreAnsweredWithinTheLimitsAndMemoryStaysBounded) {
  constexpr std::size_t flood = 48 * 1024 * 1024;
  AssetServer server(AssetRequestLimits{8 * 1024, 32 * 1024, 1s});
  ASSERT_FALSE(server.base().empty());
  MainContextThread loop;
  const std::string host = server.origin().substr(std::string("http://").size());
  const int port = std::stoi(host.substr(host.find(':') + 1));
  const std::string secret_path = server.base().substr(server.origin().size());  // "/<secret>"
  const std::string good_line = "GET " + secret_path + "/tmp/none.mp4 HTTP/1.1\r\n";
  std::string many_headers = good_line + "Host: " + host + "\r\n";
  for (int i = 0; i < 10; ++i) many_headers += "X-Pad-" + std::to_string(i) + ": " + std::string(4000, 'p') + "\r\n";

  struct Case {
    const char* name;
    Peer peer;
    const char* status;
  };
  const Case cases[] = {
      {"a request line that never ends", {"GET " + secret_path + "/", flood}, "HTTP/1.1 414 URI Too Long"},
      {"a path without the secret, refused before its head is read",
       {"GET /not-the-secret/tmp/x.mp4 HTTP/1.1\r\nX-Pad: ", flood},
       "HTTP/1.1 404 Not Found"},
      {"a request line without the secret that never ends", {"GET /x", flood}, "HTTP/1.1 414 URI Too Long"},
      {"a header that never ends", {good_line + "Host: " + host + "\r\nX-Long: ", flood},
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a head of short headers longer than the head's limit", {many_headers}, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a head dripped a byte at a time", {good_line + "Host: " + host + "\r\nX-Slow: ", 400, 25ms},
       "HTTP/1.1 408 Request Timeout"},
      {"a request line dripped a byte at a time", {"GET ", 400, 25ms}, "HTTP/1.1 408 Request Timeout"},
  };
  const long before = resident_kib();
  long highest = before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run_peer(port, c.peer);
    highest = std::max(highest, resident_kib());
    std::printf("%s: %zu bytes sent, answered in %lld ms\n", c.name, outcome.sent,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(outcome.took).count()));
    EXPECT_EQ(status_of(outcome.reply), c.status);
    EXPECT_TRUE(outcome.closed);
    // The server stopped taking bytes long before the peer had sent them all.
    if (c.peer.flood_bytes == flood) {
      EXPECT_LT(outcome.sent, flood / 2);
    }
    // A drip is cut at the deadline, not when the peer is done (400 bytes at 25 ms take 10 s).
    if (c.peer.drip.count() > 0) {
      EXPECT_LT(outcome.took, 8s);
    }
  }
  std::printf("resident memory %ld KiB before the hostile clients, at most %ld KiB while they ran\n", before, highest);
  EXPECT_LT(highest - before, 24 * 1024) << "resident memory grew from " << before << " KiB to " << highest << " KiB";
}

TEST(AssetServer, AnOrdinaryRequestIsStillServed) {
  char pattern[] = "/tmp/kelvane-asset-server-XXXXXX";
  const int file = ::mkstemp(pattern);
  ASSERT_GE(file, 0);
  const std::string content = "0123456789";
  ASSERT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(file);

  AssetServer server;
  MainContextThread loop;
  const std::string host = server.origin().substr(std::string("http://").size());
  const int port = std::stoi(host.substr(host.find(':') + 1));
  // "/<secret>/" and the file's path as one percent-encoded segment, as the page writes it.
  std::string encoded;
  for (const char c : std::string(pattern)) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  const std::string path = server.base().substr(server.origin().size()) + "/" + encoded;
  const Outcome whole = run_peer(port, {"GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
  EXPECT_EQ(status_of(whole.reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(whole.reply.substr(whole.reply.find("\r\n\r\n") + 4), content);
  const Outcome part = run_peer(port, {"GET " + path + " HTTP/1.1\nHost: " + host + "\nRange: bytes=2-4\n\n"});
  EXPECT_EQ(status_of(part.reply), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(part.reply.substr(part.reply.find("\r\n\r\n") + 4), "234");
  ::unlink(pattern);
}

}  // namespace
}  // namespace kelvane::shell
