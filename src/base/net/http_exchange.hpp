// One HTTP exchange of libcurl, driven on the asynchronous workers: curl's multi interface says which sockets
// to watch and when it wants a time-out, asio waits for exactly those and hands the events back, so no worker
// ever blocks for the exchange.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "runtime/runtime.hpp"

namespace kelvane {

struct HttpReply {
  CURLcode code = CURLE_OK;
  // The client's own text for a failed exchange (empty when `code` is CURLE_OK).
  std::string error;
  // The final reply's status line and header block arrived (an interim 100 Continue does not count).
  bool head_received = false;
  long status = 0;
  // The raw value of the final reply's first Content-Type header.
  std::optional<std::string> content_type;
  // The final reply's reason phrase and header fields in the order they came.
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body grew past the exchange's limit; the exchange was ended there (with a write error).
  bool body_too_large = false;
};

// Lets another thread end an exchange early; the exchange then finishes with CURLE_ABORTED_BY_CALLBACK.
// A cancel before the exchange starts ends it as soon as it starts.
class HttpCancellation {
 public:
  void cancel();
  bool cancelled() const;

 private:
  friend class HttpCancellationAccess;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::function<void()> on_cancel_;
};

// Runs the request configured on `easy` to its end. The exchange sets the handle's write, header and socket
// callbacks itself; `easy` must outlive the awaited task and is left to the caller to free. A body longer
// than `max_body_bytes` ends the exchange with `body_too_large` set.
Task<HttpReply> perform_http_exchange(CURL* easy, std::shared_ptr<HttpCancellation> cancellation = nullptr,
                                      std::size_t max_body_bytes = SIZE_MAX);

// The TLS roots of an exchange with `address`: a test run's CA (and nothing else) when test services are in
// use and the address's host is a loopback host, else the system's, unless the standard SSL_CERT_FILE /
// SSL_CERT_DIR variables name others. The test CA is never trusted for any other host.
void apply_tls_trust(CURL* easy, const std::string& address);

// libcurl's process-wide set-up, done once before the first handle is made.
void ensure_curl_initialised();

}  // namespace kelvane
