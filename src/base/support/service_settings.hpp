// Where the program's services are: the build's fixed addresses, or, in a test run that asks for it, a
// loopback service named by the environment together with the throw-away CA that signs its certificates.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvane {

struct ServiceSettings {
  std::string service_host;  // host, optionally with ":port"
  std::string sfu_ws_url;
  std::string sfu_http_url;
  std::string sfu_host_label;
  // Set only in a test run: the PEM CA that libcurl and the web view then trust, for loopback hosts only.
  std::optional<std::string> test_ca_file;
  // KELVANE_TEST_SERVICES=1: a run against the loopback test services.
  bool test_services = false;
  // One line for each override that was given but not taken.
  std::vector<std::string> ignored;
};

// The build's settings, unless KELVANE_TEST_SERVICES=1, in which case KELVANE_SERVICE_HOST and
// KELVANE_TEST_CA_FILE (each when set and not empty) replace the service host and add the test CA. The
// host is taken only when it is a loopback host, so a test hook can never send an ordinary build's traffic
// elsewhere; anything else is ignored and said in `ignored`. A media server address or label the build
// leaves empty is taken from the service host in use: wss and https on its host name at port 3000, without a
// path, and the host name as the label.
ServiceSettings resolve_service_settings(const char* test_services, const char* service_host, const char* ca_file);

// Resolved once per process from the environment; the first call prints one line when test services are in use.
const ServiceSettings& service_settings();

// The host of "host", "host:port", "[v6]:port" or a bare IPv6 address, as an address writes it (v6 in brackets).
std::string host_name_of(const std::string& host_and_port);

// 127.0.0.0/8, ::1 or "localhost", with or without a port.
bool is_loopback_host(const std::string& host_and_port);

// The host of an http(s) address ("[::1]" for IPv6), or empty when it has none.
std::string host_of_address(const std::string& address);

}  // namespace kelvane
