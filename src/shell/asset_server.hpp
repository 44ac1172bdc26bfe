// The asset origin for media: WebKit's media player reads only http(s) and blob addresses, not a custom
// scheme, so local files are also served by a plain-HTTP server on the loopback address under a random
// path prefix that only the application's page knows. Same files, same byte ranges as the asset scheme.
#pragma once

#include <string>

namespace kelvane::shell {

class AssetServer {
 public:
  // Listens on 127.0.0.1 at a free port; empty origin when that fails.
  AssetServer();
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
