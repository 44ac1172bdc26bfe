// Posting an exported clip to the service's auto-post interface: the command's arguments, the clip read, the
// multipart upload and the answer the page receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelvane {

struct AutopostArgs {
  std::string token;
  std::string file_path;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> privacy;
  std::optional<std::vector<std::string>> services;
  std::optional<std::string> publish_at;
};

// The service's reply as the page receives it, whatever its status.
struct AutopostResult {
  std::uint16_t status = 0;
  // The reply parsed as JSON, or {"raw": text}; objects keep their keys in ascending byte order.
  nlohmann::json body;
};

// {"body": ..., "status": ...}: the keys in ascending order, like every object of the body.
nlohmann::ordered_json write_json(const AutopostResult& result);

// The name the clip is sent under: the last component of `file_path`, or "clip.mp4" when the path names no
// file (empty, a root, or ending in "..").
std::string clip_file_name(std::string_view file_path);

// The whole file, or the system's text for why it cannot be read.
Result<std::string> read_clip_file(const std::string& path);

// The upload address: the build's service host, which nothing the page sends can change.
std::string autopost_address();

// Reads the clip on the blocking pool and uploads it with its details to `autopost_address()`.
Task<Result<AutopostResult>> submit_autopost(AutopostArgs args);

// The same upload to "https://{host}/api/autopost/posts". The command never calls this: it exists so that
// tests can point the upload at a server of their own on loopback.
Task<Result<AutopostResult>> submit_autopost_to_host(std::string host, AutopostArgs args);

}  // namespace kelvane
