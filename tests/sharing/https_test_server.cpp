/*
 * Serves HTTPS on a loopback port, with one thread that accepts and one more for each connection,
 * using certificates made by the openssl command. A connection carries a single request: serve()
 * does the TLS handshake, reads head and body, records the request, waits if replies are being
 * held, then writes the reply and closes. The recorded requests, the reply, the hold settings and
 * the handler threads are shared under mutex_, and arrived_ wakes the held handlers when another
 * request is recorded.
 */
#include "sharing/https_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <openssl/err.h>

namespace kelvane::testing {

namespace {

constexpr std::size_t max_head_size = 64 * 1024;
// Applies to each single wait on a socket, so a silent client ends its handler instead of blocking
// the destructor's join for ever.
constexpr int socket_time_limit_seconds = 10;

void run_openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = 0;
  run_and_capture(argv, &status);
  // A child ended by a signal has no exit code, so WIFEXITED must be tested before WEXITSTATUS
  // means anything.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("openssl " + args.front() + " failed");
}

// Changes ASCII letters alone, whatever the locale, which is what comparing header names needs.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string trim(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool write_all(SSL* ssl, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    int n = SSL_write(ssl, data.data() + sent, static_cast<int>(data.size() - sent));
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TestCertificates::TestCertificates(const std::string& name) : dir_("kelvane-tls") {
  ca_file_ = dir_.file("ca.pem");
  certificate_file_ = dir_.file("server.pem");
  key_file_ = dir_.file("server.key");
  const std::string ca_key = dir_.file("ca.key");
  const std::string request = dir_.file("server.csr");
  const std::string extensions = dir_.file("server.ext");
  {
    // The inner block closes the stream, so the text is on disk before openssl reads the file.
    std::ofstream out(extensions);
    out << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
  }
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               ca_key, "-out", ca_file_, "-days", "2", "-subj", "/CN=Kelvane test authority " + name, "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key_file_,
               "-out", request, "-subj", "/CN=127.0.0.1"});
  run_openssl({"x509", "-req", "-in", request, "-CA", ca_file_, "-CAkey", ca_key, "-CAcreateserial", "-out",
               certificate_file_, "-days", "2", "-extfile", extensions});
}

const TestCertificates& trusted_certificates() {
  // The static initialiser runs once, even with several threads calling. The object is never
  // deleted, so the reference stays valid until the process ends. A client has to load its trusted
  // authorities after the first call to see this one.
  static TestCertificates* certificates = [] {
    auto* made = new TestCertificates("trusted");
    ::setenv("SSL_CERT_FILE", made->ca_file().c_str(), 1);
    // The test servers are on loopback: no proxy of the environment may stand between.
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
    return made;
  }();
  return *certificates;
}

// An absent header gives nullopt, whereas one sent without a value gives an empty string.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

HttpsTestServer::HttpsTestServer(const TestCertificates& certificates) {
  context_ = SSL_CTX_new(TLS_server_method());
  if (context_ == nullptr || SSL_CTX_use_certificate_chain_file(context_, certificates.certificate_file().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_, certificates.key_file().c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("cannot load the test server's certificate");

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname() reads back below, so several
  // servers can run side by side.
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first because it is what adds to handlers_. The handlers are then moved
// out and joined without mutex_, since serve() needs that lock to finish. The TLS context goes
// last, when no connection uses it.
HttpsTestServer::~HttpsTestServer() {
  stopping_ = true;
  arrived_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    handlers.swap(handlers_);
  }
  for (auto& handler : handlers) handler.join();
  if (listener_ >= 0) ::close(listener_);
  SSL_CTX_free(context_);
}

std::string HttpsTestServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

void HttpsTestServer::set_reply(CannedReply reply) {
  std::lock_guard<std::mutex> hold(mutex_);
  reply_ = std::move(reply);
}

// `count` is compared with all requests recorded since the server started, not since this call:
// after 2 requests, a count of 5 waits for 3 more. The initial count of 0 holds nothing.
void HttpsTestServer::hold_replies_until(std::size_t count, std::chrono::seconds limit) {
  std::lock_guard<std::mutex> hold(mutex_);
  hold_count_ = count;
  hold_limit_ = limit;
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

void HttpsTestServer::accept_loop() {
  while (!stopping_) {
    // The short timeout makes the loop look at stopping_ about every 100 ms when nobody connects.
    pollfd poll_fd{listener_, POLLIN, 0};
    if (::poll(&poll_fd, 1, 100) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard<std::mutex> hold(mutex_);
    // Finished threads stay in the list too, until the destructor joins them.
    handlers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsTestServer::serve(int fd) {
  timeval limit{socket_time_limit_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(context_);
  SSL_set_fd(ssl, fd);
  auto done = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  };
  // A client that rejects the certificate ends here: it is counted in connections() but leaves no
  // recorded request.
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    done();
    return;
  }

  std::string data;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  // The search covers all the data again after each read, so a blank line split between two reads
  // is still found.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    // The size is tested before appending, so the data can pass the limit by at most one buffer.
    if (n <= 0 || data.size() > max_head_size) {
      done();
      return;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }

  RecordedRequest request;
  std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  std::size_t first_space = request_line.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters and
  // the target the 2 from position 4.
  std::size_t second_space = request_line.find(' ', first_space + 1);
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    // The last header line has no line break of its own, because the head was cut just before the
    // blank line.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    at = end + 2;
  }

  // Such a client may hold its body back until it gets this interim answer, so it must go out
  // before the body is read.
  if (auto expect = request.header("Expect"); expect && lower(*expect) == "100-continue")
    write_all(ssl, "HTTP/1.1 100 Continue\r\n\r\n");
  std::size_t length = 0;
  if (auto declared = request.header("Content-Length")) length = std::stoul(*declared);
  // Part of the body may have come along with the head. With a declared length of 10 and 4 bytes
  // here, the loop reads on for 6; if the client stops early, the shorter body is recorded as it
  // is.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }

  CannedReply reply;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    requests_.push_back(std::move(request));
    arrived_.notify_all();
    int waiting = ++waiting_;
    int most = most_waiting_.load();
    // compare_exchange_weak may fail without cause and reloads `most` when it does, so the loop
    // repeats until the stored peak is at least `waiting`.
    while (waiting > most && !most_waiting_.compare_exchange_weak(most, waiting)) {
    }
    // Each request counts the limit from its own arrival. The wait releases mutex_, which lets
    // other handlers record theirs.
    const auto until = std::chrono::steady_clock::now() + hold_limit_;
    arrived_.wait_until(hold, until, [this] { return stopping_ || requests_.size() >= hold_count_; });
    --waiting_;
    // Copied after the wait, so a set_reply() made during the hold still counts, and the slow
    // writing happens without the lock.
    reply = reply_;
  }

  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  // With an announced length of 10 and the body "abc", the connection closes after 3 bytes and the
  // client sees a reply cut short.
  out += "Content-Length: " + std::to_string(reply.announced_length.value_or(reply.body.size())) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  write_all(ssl, out);
  done();
}

// The socket is bound but never listens. Nothing keeps the port reserved after the close.
int unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace kelvane::testing
