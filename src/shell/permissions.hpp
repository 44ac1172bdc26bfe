// The permission table: which extension commands the page may call, from which window and origin, and the
// address and path scopes of the commands that reach outside the program. Resolved once from the table text
// fixed at build time; checked by the shell before any extension call runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace kelvane::shell {

struct CommandGrant {
  std::vector<std::string> url_scope;   // address patterns ('*' matches any run of characters)
  std::vector<std::string> path_scope;  // path patterns ("**" is every path)
};

struct PermissionTable {
  std::vector<std::string> windows;     // window labels the grant set is bound to
  std::vector<std::string> origins;     // the origins whose pages may use it (the application's own)
  std::map<std::string, CommandGrant> commands;  // "<extension>|<command>"
};

// Resolves the table text: "{serviceHost}" in a pattern becomes `service_host`; `own_origins` are the
// application's own origins, the only ones a "local" grant set serves. Address patterns of plain http on a
// loopback host are kept only when `plain_loopback_http` is set (a run with the test services): an ordinary
// run sends the page's requests over TLS only. Fails on a table it cannot read.
Result<PermissionTable> resolve_permission_table(const nlohmann::json& table, std::string_view service_host,
                                                 const std::vector<std::string>& own_origins,
                                                 bool plain_loopback_http = false);

// Who made a call: the label of its window and the origin of the document that posted it.
struct CallSource {
  std::string window_label;
  std::string origin;
};

// The one text with which the shell refuses a call (the command's name as the page wrote it).
std::string refusal_text(std::string_view command);

// True when the document may use the bridge at all (own commands included).
bool origin_allowed(const PermissionTable& table, const CallSource& source);

// Empty when the extension call may run; otherwise the refusal text. Checks the window, the origin, the
// command, then the address or path the command would reach.
std::optional<std::string> check_extension_call(const PermissionTable& table, const CallSource& source,
                                                std::string_view extension, std::string_view command,
                                                const nlohmann::json& arguments);

// An http(s) address in its normalised form (dot segments removed), or nothing when it cannot be parsed or
// carries user information.
struct ParsedHttpUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets
  int port = 0;        // the scheme's default when none is written
  std::string path;    // as written after normalising, with its query
  std::string normalised;
};
std::optional<ParsedHttpUrl> parse_http_url(std::string_view url);

// Whether `url` matches one of the patterns: "<scheme>:<glob>" for schemes without hosts (mailto:*),
// "http[s]://<host>[:<port>|:*]<path glob>" for web addresses ("http://*" is any address of the scheme).
bool url_in_scope(const std::vector<std::string>& patterns, std::string_view url);

bool glob_match(std::string_view pattern, std::string_view text);

// The origin ("scheme://host[:port]") of an address, empty when it has none (file:, about:, data:).
std::string origin_of(std::string_view uri);

}  // namespace kelvane::shell
