// The updater extension: "check" reads the release manifest at the configured endpoint and answers a newer
// release; "download_and_install" downloads its archive with progress events, verifies the minisign
// signature against the configured key and swaps the new program folder in. The process extension then
// restarts the program.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shell/shell.hpp"
#include "shell/update_verify.hpp"

namespace kelvane::shell {

struct UpdaterSettings {
  std::string endpoint;
  std::string public_key;
  std::string current_version;
};

// The build's updater settings; with KELVANE_TEST_SERVICES=1 the variables KELVANE_UPDATER_ENDPOINT and
// KELVANE_UPDATER_PUBKEY take their place (a test run only), and only for an endpoint on a loopback host.
UpdaterSettings resolve_updater_settings(const ShellConfig& config);

// The CA file that test runs trust for loopback addresses (KELVANE_TEST_CA_FILE with KELVANE_TEST_SERVICES=1),
// when `url` names a loopback host.
std::optional<std::string> test_ca_file_for(const std::string& url);

// Why a verified signature still must not be installed: its trusted comment names no version, another version
// than the manifest, or one that is not newer than the running program.
Status check_signed_version(const MinisignSignature& signature, const std::string& manifest_version,
                            const std::string& current_version);

// `installed_folder` is the program folder an update replaces: the executable's folder unless given.
std::unique_ptr<Extension> make_updater_extension(std::optional<std::filesystem::path> installed_folder = std::nullopt);

}  // namespace kelvane::shell
