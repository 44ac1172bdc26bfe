// The key-value store's files: a plain JSON object of key to value, read whole and replaced whole. A save
// never leaves a half-written file: it writes a temporary file beside the old one, syncs it, renames it over
// the old one and syncs the folder. A file that is not a JSON object is set aside under a new name.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace kelvane::shell {

// A bare file name of a store: letters, digits, '.', '_' and '-', not beginning with '.', ending ".json".
bool is_bare_store_name(std::string_view name);

struct LoadedStore {
  nlohmann::json values = nlohmann::json::object();
  // Where an unreadable file was moved, when one was.
  std::optional<std::filesystem::path> set_aside;
};

// A missing file is an empty store. A file that is not a JSON object is renamed to
// "<name>.corrupt-<unix time>" (with "-<n>" added when that name is taken), a line says so on standard
// error, and the store starts empty. A file that cannot be read at all is an error and stays where it is.
Result<LoadedStore> load_store_file(const std::filesystem::path& path, std::time_t now);

// Replaces `path` by `text` as described above; the file is readable by its owner only. The folder is made
// (owner only) when missing.
// `after_open` runs once the new text's file is open and still empty (a test stops the process there).
Status write_file_atomically(const std::filesystem::path& path, std::string_view text,
                             const std::function<void()>& after_open = nullptr);

// The text a store is saved as.
std::string store_text(const nlohmann::json& values);

}  // namespace kelvane::shell
