// An HTTPS server on loopback that records every request it receives and answers with a reply the test sets.
// Its certificate comes from a throw-away certificate authority that the test makes with openssl.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace kelvane::testing {

// A certificate authority and a server certificate for 127.0.0.1 signed by it, made in a folder of their own.
class TestCertificates {
 public:
  explicit TestCertificates(const std::string& name);
  const std::string& ca_file() const { return ca_file_; }
  const std::string& certificate_file() const { return certificate_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  TempDir dir_;
  std::string ca_file_;
  std::string certificate_file_;
  std::string key_file_;
};

// The authority the test process trusts (SSL_CERT_FILE points at it from the first call on).
const TestCertificates& trusted_certificates();

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;  // in the order received
  std::string body;

  // The first header of that name, compared without case.
  std::optional<std::string> header(const std::string& name) const;
};

struct CannedReply {
  CannedReply() = default;
  CannedReply(int status, std::string reason, HeaderList headers, std::string body,
              std::optional<std::size_t> announced_length = std::nullopt)
      : status(status), reason(std::move(reason)), headers(std::move(headers)), body(std::move(body)),
        announced_length(announced_length) {}

  int status = 200;
  std::string reason = "OK";
  HeaderList headers;
  std::string body;
  // The Content-Length to announce when it should differ from the body's size (a reply cut short).
  std::optional<std::size_t> announced_length;
};

class HttpsTestServer {
 public:
  explicit HttpsTestServer(const TestCertificates& certificates = trusted_certificates());
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // "127.0.0.1:port"
  std::string host() const;
  void set_reply(CannedReply reply);
  // Answers no request before `count` requests have arrived, or `limit` has passed since the first.
  void hold_replies_until(std::size_t count, std::chrono::seconds limit);

  std::vector<RecordedRequest> requests() const;
  // Connections accepted at the TCP level, whether or not a request followed.
  int connections() const { return connections_.load(); }
  // The most requests that were waiting for their replies at one time.
  int most_waiting() const { return most_waiting_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> waiting_{0};
  std::atomic<int> most_waiting_{0};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::thread> handlers_;
  std::vector<RecordedRequest> requests_;
  CannedReply reply_;
  std::size_t hold_count_ = 0;
  std::chrono::seconds hold_limit_{0};
};

// A loopback port on which nothing listens: bound once and let go.
int unused_loopback_port();

}  // namespace kelvane::testing
