// One HTTP exchange of libcurl, driven on the asynchronous workers: curl's multi interface says which sockets
// to watch and when it wants a time-out, asio waits for exactly those and hands the events back, so no worker
// ever blocks for the exchange.
#pragma once

#include <optional>
#include <string>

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
  std::string body;
};

// Runs the request configured on `easy` to its end. The exchange sets the handle's write, header and socket
// callbacks itself; `easy` must outlive the awaited task and is left to the caller to free.
Task<HttpReply> perform_http_exchange(CURL* easy);

// libcurl's process-wide set-up, done once before the first handle is made.
void ensure_curl_initialised();

}  // namespace kelvane
