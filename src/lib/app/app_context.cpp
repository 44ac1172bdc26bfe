/*
 * Turns the configuration text built into the program into the AppContext the shell runs with, and
 * draws the default window icon from a table of characters. Configuration fields are copied
 * straight across first; the permission table is resolved near the end because it needs the dev
 * server's address when one is set. A bad configuration or a failed table leaves build_app_context
 * as an exception, which the thread that start_application builds the context on catches and turns
 * into a failed start.
 */
#include "app/app_context.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/app_config_text.hpp"
#include "support/panic.hpp"
#include "support/service_settings.hpp"

namespace kelvane {

namespace {

// The emblem, one text row per pixel row: '#' red, '.' black.
constexpr const char* emblem_rows[16] = {
    "................", "................", "..###.....###...", "..###....###....",
    "..###...###.....", "..###..###......", "..###.###.......", "..######........",
    "..######........", "..###.###.......", "..###..###......", "..###...###.....",
    "..###....###....", "..###.....###...", "................", "................",
};

}  // namespace

shell::RgbaIcon default_window_icon() {
  shell::RgbaIcon icon{16, 16, {}};
  // 16 * 16 * 4 = 1024 bytes, appended in table order, so pixel (x, y) starts at byte (y * 16 + x)
  // * 4.
  icon.rgba.reserve(16 * 16 * 4);
  for (const char* row : emblem_rows) {
    for (int x = 0; x < 16; ++x) {
      const bool red = row[x] == '#';
      icon.rgba.insert(icon.rgba.end(), {static_cast<std::uint8_t>(red ? 0xE2 : 0x00),
                                         static_cast<std::uint8_t>(red ? 0x28 : 0x00),
                                         static_cast<std::uint8_t>(red ? 0x3B : 0x00), 0xFF});
    }
  }
  return icon;
}

shell::AppContext build_app_context() {
  // Fields are read with at(), which throws on an absent key; operator[] on a const json has
  // undefined behaviour there.
  const nlohmann::json config = nlohmann::json::parse(app_config_text);
  shell::AppContext context;
  shell::ShellConfig& out = context.config;
  out.product_name = config.at("productName").get<std::string>();
  out.version = config.at("version").get<std::string>();
  out.identifier = config.at("identifier").get<std::string>();
  for (const auto& window : config.at("app").at("windows")) {
    out.windows.push_back({window.at("label").get<std::string>(), window.at("url").get<std::string>(),
                           window.at("title").get<std::string>(), window.at("width").get<int>(),
                           window.at("height").get<int>()});
  }
  const auto& security = config.at("app").at("security");
  for (const auto& [directive, sources] : security.at("csp").items())
    out.content_security_policy[directive] = sources.get<std::string>();
  // The scope is read only when the protocol is enabled, so a configuration that disables it may
  // leave the scope out.
  if (security.at("assetProtocol").at("enable").get<bool>())
    out.asset_protocol_scope = security.at("assetProtocol").at("scope").get<std::vector<std::string>>();
#ifdef KELVANE_DEV_SERVER
  out.dev_url = config.at("build").at("devUrl").get<std::string>();
#endif
  out.bundle_icons = config.at("bundle").at("icon").get<std::vector<std::string>>();
  out.default_window_icon = default_window_icon();
  const auto& updater = config.at("plugins").at("updater");
  out.updater.endpoints = updater.at("endpoints").get<std::vector<std::string>>();
  out.updater.public_key = updater.at("pubkey").get<std::string>();
  out.updater.install_mode = updater.at("windows").at("installMode").get<std::string>();

  // The page's own origin is in the list in every build; the dev server's joins it only when
  // dev_url was filled in above.
  std::vector<std::string> own_origins{shell::app_origin};
  if (!out.dev_url.empty()) own_origins.push_back(shell::origin_of(out.dev_url));
  Result<shell::PermissionTable> table = shell::resolve_permission_table(
      nlohmann::json::parse(permissions_text), service_settings().service_host, own_origins,
      service_settings().test_services);
  if (!table) throw std::runtime_error(table.error());
  context.permissions = std::move(*table);
  // The context keeps a pointer, not a copy, so the assets have to outlive it.
  context.assets = &shell::embedded_assets();
  return context;
}

}  // namespace kelvane
