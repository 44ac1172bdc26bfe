// The asset origin for media: WebKit's media player reads only http(s) and blob addresses, not a custom
// scheme, so local files are also served by a plain-HTTP server on the loopback address under a random
// path prefix that only the application's page knows. Same files, same byte ranges as the asset scheme.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kelvane::shell {

// What one request may cost the server before it is answered: a request line or header longer than a line's
// limit, a head longer than its limit, or a head not complete by the deadline is refused and the connection
// closed, so a local client cannot make the server buffer without end or hold a thread by dripping bytes.
struct AssetRequestLimits {
  std::size_t line_bytes = 8 * 1024;
  std::size_t head_bytes = 32 * 1024;
  std::chrono::milliseconds head_deadline{10'000};
};

class AssetServer {
 public:
  // Listens on 127.0.0.1 at a free port; empty origin when that fails.
  explicit AssetServer(AssetRequestLimits limits = {});
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // "http://127.0.0.1:<port>" (for the policy) and that origin with the secret prefix (for the page).
  const std::string& origin() const { return origin_; }
  const std::string& base() const { return base_; }

 private:
  struct State;
  State* state_ = nullptr;
  std::string origin_;
  std::string base_;
};

}  // namespace kelvane::shell
