/*
 * Settles once which service host, media server addresses and test CA the program uses.
 * resolve_service_settings starts from the build's values, lets a test run replace the host with a
 * loopback one, and only then derives whatever addresses the build left empty. It reads no
 * environment itself; service_settings passes the variables in, prints what was decided and keeps
 * the result for the life of the process. The remaining functions are plain text parsers that look
 * nothing up.
 */
#include "support/service_settings.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "build_settings.hpp"

namespace kelvane {

namespace {

// Where the media server listens on the service's host when the build names no address of its own.
constexpr std::string_view kMediaServerPort = "3000";

bool given(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

// Brackets are checked first because an IPv6 address has colons of its own. "[::1]:3000" gives
// "[::1]", "::1" gives "[::1]" and "localhost:3000" gives "localhost". An opening bracket without
// a closing one returns the text unchanged.
std::string host_name_of(const std::string& host_and_port) {
  if (!host_and_port.empty() && host_and_port.front() == '[') {
    const auto close = host_and_port.find(']');
    return close == std::string::npos ? host_and_port : host_and_port.substr(0, close + 1);
  }
  const auto colon = host_and_port.find(':');
  if (colon == std::string::npos) return host_and_port;
  // More than one colon: a bare IPv6 address, which an address needs in brackets.
  if (host_and_port.find(':', colon + 1) != std::string::npos) return "[" + host_and_port + "]";
  return host_and_port.substr(0, colon);
}

// Only the exact text "1" turns the overrides on; with anything else the other two arguments are
// not looked at. A refused host leaves the build's host in place.
ServiceSettings resolve_service_settings(const char* test_services, const char* service_host, const char* ca_file) {
  ServiceSettings out{settings::service_host, {}, {}, {}, std::nullopt, /*test_services=*/false, /*ignored=*/{}};
  if (test_services != nullptr && std::string_view(test_services) == "1") {
    out.test_services = true;
    if (given(service_host)) {
      if (is_loopback_host(service_host))
        out.service_host = service_host;
      else
        out.ignored.push_back(std::string("KELVANE_SERVICE_HOST ignored: ") + service_host + " is not a loopback host");
    }
    if (given(ca_file)) out.test_ca_file = std::string(ca_file);
  }
  const std::string host = host_name_of(out.service_host);
  const std::string on_service_host = host + ":" + std::string(kMediaServerPort);
  out.sfu_ws_url = given(settings::sfu_ws_url) ? settings::sfu_ws_url : "wss://" + on_service_host;
  out.sfu_http_url = given(settings::sfu_http_url) ? settings::sfu_http_url : "https://" + on_service_host;
  out.sfu_host_label = given(settings::sfu_host_label) ? settings::sfu_host_label : host;
  return out;
}

const ServiceSettings& service_settings() {
  // A local static is initialised once even when several threads call first, so later changes to
  // the environment have no effect.
  static const ServiceSettings resolved = [] {
    ServiceSettings s = resolve_service_settings(std::getenv("KELVANE_TEST_SERVICES"),
                                                 std::getenv("KELVANE_SERVICE_HOST"), std::getenv("KELVANE_TEST_CA_FILE"));
    for (const std::string& line : s.ignored) std::fprintf(stderr, "[setup] %s\n", line.c_str());
    if (std::string_view(s.service_host) != settings::service_host || s.test_ca_file) {
      std::printf("[setup] test services in use: service host %s, test CA %s\n", s.service_host.c_str(),
                  s.test_ca_file ? s.test_ca_file->c_str() : "(none)");
      std::fflush(stdout);
    }
    return s;
  }();
  return resolved;
}

std::string host_of_address(const std::string& address) {
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string::npos) return {};
  std::string_view rest = std::string_view(address).substr(scheme_end + 3);
  // Without a path, query or fragment the search gives npos, and substr then keeps the whole rest.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return {};  // user information hides the real host
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(0, close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(const std::string& host_and_port) {
  std::string_view host = host_and_port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
    return host == "::1";
  }
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    if (host.find(':', colon + 1) != std::string_view::npos) return host == "::1";  // a bare IPv6 address
    host = host.substr(0, colon);
  }
  if (host == "localhost") return true;
  // Four decimal octets, the first 127.
  int octets = 0;
  std::size_t at = 0;
  // The bound includes the end, so a trailing dot yields an empty part and "127.0.0.1." is
  // refused.
  while (at <= host.size()) {
    std::size_t dot = host.find('.', at);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view part = host.substr(at, dot - at);
    // At most three digits keep the value at 999 or less, so it cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (octets == 0 && value != 127)) return false;
    ++octets;
    at = dot + 1;
  }
  return octets == 4;
}

}  // namespace kelvane
