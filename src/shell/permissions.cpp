/*
 * Decides whether a call from the page may run. resolve_permission_table turns the JSON table into
 * a PermissionTable with the scopes of each command merged; check_extension_call then holds a call
 * against the window label, the origin, the command and, for commands listed in scoped_arguments,
 * the address or path in the arguments. Web addresses are parsed by libcurl and compared part by
 * part, other schemes as raw text with a glob. Where nothing matches, the answer is refusal: an
 * empty scope list, a malformed pattern or an address that does not parse grants nothing.
 */
#include "shell/permissions.hpp"

#include <curl/curl.h>

#include "support/service_settings.hpp"

#include <algorithm>
#include <memory>

namespace kelvane::shell {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// text stay as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, as an empty text is found at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Owns the libcurl handle and frees it on every return path. It must not be copied, or both copies
// would free the same handle. The handle is null when libcurl could not make one, so test it
// before use.
struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  // libcurl allocates the text, so it is copied and given back with curl_free. A part that the
  // address lacks, such as a query, gives nullopt just as a failure does.
  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  }
};

// Compares whole segments: "/a/../b" splits into "", "a", ".." and "b" and is caught at the third,
// while "/a..b" passes.
bool has_dot_segment(std::string_view decoded_path) {
  std::size_t at = 0;
  // The position may equal the size after a trailing slash, which gives one last empty segment;
  // without a further slash it becomes size + 1 and the loop ends.
  while (at <= decoded_path.size()) {
    std::size_t slash = decoded_path.find('/', at);
    if (slash == std::string_view::npos) slash = decoded_path.size();
    std::string_view segment = decoded_path.substr(at, slash - at);
    if (segment == "." || segment == "..") return true;
    at = slash + 1;
  }
  return false;
}

// A web-address pattern split into its parts; the port is nullopt for ":*".
struct WebPattern {
  std::string scheme;
  std::string host;
  std::optional<int> port;
  bool any_port = false;
  std::string path_glob;
};

std::optional<WebPattern> parse_web_pattern(std::string_view pattern) {
  const auto scheme_end = pattern.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  WebPattern out;
  out.scheme = lower(pattern.substr(0, scheme_end));
  std::string_view rest = pattern.substr(scheme_end + 3);
  if (rest == "*") {  // any address of the scheme
    out.host = "*";
    out.any_port = true;
    out.path_glob = "*";
    return out;
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.path_glob = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view host = authority;
  std::string_view port;
  // The colons inside an IPv6 address do not start a port, so the bracket is closed first:
  // "[::1]:8080" gives host "[::1]" and port "8080". The brackets stay, as they do in the parsed
  // address.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  out.host = lower(host);
  if (port == "*") {
    out.any_port = true;
  } else if (!port.empty()) {
    int value = 0;
    for (char c : port) {
      // The bound is tested before each digit is added, so value stays below 655360 and cannot
      // overflow however long the text is.
      if (c < '0' || c > '9' || value > 65535) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    out.port = value;
  } else {
    out.port = out.scheme == "https" ? 443 : 80;
  }
  return out;
}

bool web_pattern_matches(const WebPattern& pattern, const ParsedHttpUrl& url) {
  if (pattern.scheme != url.scheme) return false;
  // The host is compared whole, with "*" alone as the wildcard; only the path goes through the
  // glob.
  if (pattern.host != "*" && pattern.host != url.host) return false;
  if (!pattern.any_port && pattern.port != url.port) return false;
  return glob_match(pattern.path_glob, url.path);
}

// Where a scoped command carries the address or path it would reach.
struct ScopedArgument {
  std::string_view command;  // "<extension>|<command>"
  bool is_url;
  std::string_view pointer;  // JSON pointer into the arguments
};

// A command without a row here is allowed by its grant alone, and its scopes are not looked at. A
// new command that takes an address or path to be limited needs a row.
constexpr ScopedArgument scoped_arguments[] = {
    {"http|fetch", true, "/clientConfig/url"},
    {"opener|open_url", true, "/url"},
    {"opener|open_path", false, "/path"},
    {"shell|open", true, "/path"},
};

}  // namespace

// Only "*" is special, and it also runs across "/". `star` is the pattern position behind the
// latest star, `resume` the text position where its run ends. For "a*bc" on "abbc" the star first
// takes nothing, "c" then fails against the second "b", so the run grows by one character and "bc"
// matches the rest.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one back-tracking point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      star = p;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<ParsedHttpUrl> parse_http_url(std::string_view url) {
  // A NUL would end the text early for libcurl, and browsers read a backslash in a web address as
  // a slash, so the address checked could differ from the one opened.
  if (url.find('\0') != std::string_view::npos || url.find('\\') != std::string_view::npos) return std::nullopt;
  CurlUrl parsed;
  if (parsed.handle == nullptr) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(parsed.handle, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  ParsedHttpUrl out;
  out.scheme = lower(parsed.part(CURLUPART_SCHEME).value_or(""));
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  if (parsed.part(CURLUPART_USER) || parsed.part(CURLUPART_PASSWORD)) return std::nullopt;
  auto host = parsed.part(CURLUPART_HOST);
  // With this flag libcurl supplies 80 or 443 when no port is written, so a missing port below
  // means failure.
  auto port = parsed.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = parsed.part(CURLUPART_PATH);
  auto decoded = parsed.part(CURLUPART_PATH, CURLU_URLDECODE);
  auto normalised = parsed.part(CURLUPART_URL);
  if (!host || host->empty() || !port || !path || !decoded || !normalised) return std::nullopt;
  // A dot segment written in percent-encoded form would be undone by the server, not by us.
  if (has_dot_segment(*decoded) || decoded->find('\\') != std::string::npos) return std::nullopt;
  out.host = lower(*host);
  // libcurl has already checked that the port is a number in range, so stoi does not throw.
  out.port = std::stoi(*port);
  out.path = *path;
  // The query takes part in the glob: "/a" does not match "/a?x=1", but "/a*" does. The fragment
  // is left out.
  if (auto query = parsed.part(CURLUPART_QUERY)) out.path += "?" + *query;
  out.normalised = *normalised;
  return out;
}

bool url_in_scope(const std::vector<std::string>& patterns, std::string_view url) {
  std::optional<ParsedHttpUrl> web;
  // The address is parsed at the first web pattern and the outcome kept, a failure included, so a
  // long list costs one parse.
  bool web_parsed = false;
  for (const std::string& pattern : patterns) {
    if (pattern.find("://") != std::string::npos) {
      const auto parsed_pattern = parse_web_pattern(pattern);
      if (!parsed_pattern) continue;
      if (!web_parsed) {
        web = parse_http_url(url);
        web_parsed = true;
      }
      if (web && web_pattern_matches(*parsed_pattern, *web)) return true;
      continue;
    }
    // "<scheme>:<glob>": the scheme compared without regard to case, the rest by the glob.
    const auto colon = pattern.find(':');
    const auto url_colon = url.find(':');
    if (colon == std::string::npos || url_colon == std::string_view::npos) continue;
    if (lower(pattern.substr(0, colon)) != lower(url.substr(0, url_colon))) continue;
    if (glob_match(std::string_view(pattern).substr(colon + 1), url.substr(url_colon + 1))) return true;
  }
  return false;
}

std::string origin_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string scheme = lower(uri.substr(0, scheme_end));
  if (scheme == "file") return {};
  std::string_view rest = uri.substr(scheme_end + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos || authority.empty()) return {};
  return scheme + "://" + lower(authority);
}

std::string refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed";
}

namespace {

// "http://<loopback host>[:port]..." (the port may be a pattern).
bool is_plain_loopback_pattern(std::string_view pattern) {
  constexpr std::string_view scheme = "http://";
  if (pattern.size() < scheme.size() || lower(pattern.substr(0, scheme.size())) != scheme) return false;
  std::string_view authority = pattern.substr(scheme.size());
  // A written port stays in the text handed to is_loopback_host.
  authority = authority.substr(0, authority.find('/'));
  return is_loopback_host(lower(authority));
}

}  // namespace

Result<PermissionTable> resolve_permission_table(const nlohmann::json& table, std::string_view service_host,
                                                 const std::vector<std::string>& own_origins,
                                                 bool plain_loopback_http) {
  if (!table.is_object()) return make_error("permission table: expected an object");
  PermissionTable out;
  auto windows = table.find("windows");
  auto entries = table.find("permissions");
  if (windows == table.end() || !windows->is_array() || entries == table.end() || !entries->is_array())
    return make_error("permission table: expected \"windows\" and \"permissions\" lists");
  for (const auto& window : *windows) {
    if (!window.is_string()) return make_error("permission table: a window label is not a text");
    out.windows.push_back(window.get<std::string>());
  }
  auto local = table.find("local");
  if (local == table.end() || !local->is_boolean() || !local->get<bool>())
    return make_error("permission table: only grant sets for the application's own pages are supported");
  // These are compared as they stand with a lowered origin, so they must be given in lower case.
  out.origins = own_origins;

  // Extension-wide scopes apply to every command of their extension; gathered first, added after.
  std::map<std::string, CommandGrant> extension_wide;
  for (const auto& entry : *entries) {
    std::string identifier;
    // Points into the table, and stays null for an entry that is plain text or has no "allow".
    const nlohmann::json* allow = nullptr;
    if (entry.is_string()) {
      identifier = entry.get<std::string>();
    } else if (entry.is_object() && entry.contains("identifier") && entry["identifier"].is_string()) {
      identifier = entry["identifier"].get<std::string>();
      if (auto found = entry.find("allow"); found != entry.end()) allow = &*found;
    } else {
      return make_error("permission table: an entry has no identifier");
    }
    CommandGrant grant;
    if (allow != nullptr) {
      if (!allow->is_array()) return make_error("permission table: \"allow\" of " + identifier + " is not a list");
      for (const auto& scope : *allow) {
        // contains answers false on a value that is no object, so a bare text used as a scope ends
        // in the error below.
        if (scope.contains("url") && scope["url"].is_string()) {
          const std::string pattern = replace_all(scope["url"].get<std::string>(), "{serviceHost}", service_host);
          // Leaving a pattern out is no error: the command stays granted with whatever scopes
          // remain.
          if (plain_loopback_http || !is_plain_loopback_pattern(pattern)) grant.url_scope.push_back(pattern);
        }
        else if (scope.contains("path") && scope["path"].is_string())
          grant.path_scope.push_back(scope["path"].get<std::string>());
        else
          return make_error("permission table: a scope of " + identifier + " names neither url nor path");
      }
    }
    // "http:fetch" becomes the key "http|fetch"; "http" alone has no command and only collects
    // scopes for the extension.
    const auto colon = identifier.find(':');
    if (colon == std::string::npos) {
      auto& wide = extension_wide[identifier];
      wide.url_scope.insert(wide.url_scope.end(), grant.url_scope.begin(), grant.url_scope.end());
      wide.path_scope.insert(wide.path_scope.end(), grant.path_scope.begin(), grant.path_scope.end());
      continue;
    }
    if (colon == 0 || colon + 1 == identifier.size())
      return make_error("permission table: malformed command " + identifier);
    const std::string key = identifier.substr(0, colon) + "|" + identifier.substr(colon + 1);
    // Making the slot is what grants the command, even with no scopes. An identifier listed twice
    // gets the scopes of both entries.
    auto& slot = out.commands[key];
    slot.url_scope.insert(slot.url_scope.end(), grant.url_scope.begin(), grant.url_scope.end());
    slot.path_scope.insert(slot.path_scope.end(), grant.path_scope.begin(), grant.path_scope.end());
  }
  // This runs after the loop because an extension-wide entry may follow the commands it concerns.
  // It adds to commands already granted, so such an entry alone grants none.
  for (auto& [key, grant] : out.commands) {
    auto wide = extension_wide.find(key.substr(0, key.find('|')));
    if (wide == extension_wide.end()) continue;
    grant.url_scope.insert(grant.url_scope.end(), wide->second.url_scope.begin(), wide->second.url_scope.end());
    grant.path_scope.insert(grant.path_scope.end(), wide->second.path_scope.begin(), wide->second.path_scope.end());
  }
  return out;
}

bool origin_allowed(const PermissionTable& table, const CallSource& source) {
  const std::string origin = lower(source.origin);
  // An empty origin, which origin_of gives for "file:" addresses, is refused before the list is
  // searched.
  return !origin.empty() && std::find(table.origins.begin(), table.origins.end(), origin) != table.origins.end();
}

std::optional<std::string> check_extension_call(const PermissionTable& table, const CallSource& source,
                                                std::string_view extension, std::string_view command,
                                                const nlohmann::json& arguments) {
  // The prefix belongs to the refusal text only; the lookup key below goes without it. Every
  // refusal reads the same, so the page cannot tell which test failed.
  const std::string written = "plugin:" + std::string(extension) + "|" + std::string(command);
  if (std::find(table.windows.begin(), table.windows.end(), source.window_label) == table.windows.end())
    return refusal_text(written);
  if (!origin_allowed(table, source)) return refusal_text(written);
  const std::string key = std::string(extension) + "|" + std::string(command);
  auto grant = table.commands.find(key);
  if (grant == table.commands.end()) return refusal_text(written);
  for (const ScopedArgument& scoped : scoped_arguments) {
    if (scoped.command != key) continue;
    const nlohmann::json::json_pointer pointer{std::string(scoped.pointer)};
    // Without a text at the pointer there is nothing to hold against the scope, so the call is
    // refused. contains comes first because at() throws when the pointer leads nowhere.
    if (!arguments.is_object() || !arguments.contains(pointer) || !arguments.at(pointer).is_string())
      return refusal_text(written);
    const std::string target = arguments.at(pointer).get<std::string>();
    const bool allowed = scoped.is_url ? url_in_scope(grant->second.url_scope, target)
                                       : std::any_of(grant->second.path_scope.begin(), grant->second.path_scope.end(),
                                                     [&](const std::string& p) { return glob_match(p, target); });
    if (!allowed) return refusal_text(written);
  }
  return std::nullopt;
}

}  // namespace kelvane::shell
