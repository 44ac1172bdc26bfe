/*
 * Connects once to the configured service over TLS, checks its certificate against the given CA
 * file and, if that succeeds, tells the web context to accept this certificate for this host. The
 * connection serves only the check and is closed afterwards. Any failure is printed and leaves the
 * context as it was.
 */
#include "shell/test_trust.hpp"

#include <gio/gio.h>

#include <cstdio>

#include "support/service_settings.hpp"

namespace kelvane::shell {

namespace {

// The connect below blocks its caller, so this limits how long a silent service can hold it up.
constexpr guint probe_timeout_s = 5;

// "localhost:8443" gives "localhost", and "[::1]:8443" gives "::1", cut between the brackets
// because the address has colons of its own. Without a port the whole text is returned.
std::string host_part(const std::string& host_and_port) {
  if (!host_and_port.empty() && host_and_port.front() == '[') return host_and_port.substr(1, host_and_port.find(']') - 1);
  return host_and_port.substr(0, host_and_port.find(':'));
}

}  // namespace

void trust_test_service(WebKitWebContext* context, const std::string& ca_file) {
  const std::string& service = service_settings().service_host;
  if (!is_loopback_host(service)) {
    std::fprintf(stderr, "[setup] the test CA is trusted for loopback hosts only; %s is not one\n", service.c_str());
    return;
  }
  GError* error = nullptr;
  GTlsDatabase* database = g_tls_file_database_new(ca_file.c_str(), &error);
  if (database == nullptr) {
    std::fprintf(stderr, "[setup] cannot read the test CA: %s\n", error ? error->message : "unknown error");
    g_clear_error(&error);
    return;
  }
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, probe_timeout_s);
  g_socket_client_set_tls(client, TRUE);
  // The handshake checks the peer against the test CA only.
  g_signal_connect(client, "event",
                   G_CALLBACK(+[](GSocketClient*, GSocketClientEvent event, GSocketConnectable*, GIOStream* connection,
                                  gpointer data) {
                     // At this event the TLS connection exists but has not yet verified the peer,
                     // so the database must be set now. The database outlives the handler's use,
                     // as it is released only after the blocking connect has returned.
                     if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING)
                       g_tls_connection_set_database(G_TLS_CONNECTION(connection), G_TLS_DATABASE(data));
                   }),
                   database);
  const std::string host = host_part(service);
  // Port 443 is used only when the service text names no port.
  GSocketConnection* connection = g_socket_client_connect_to_host(client, service.c_str(), 443, nullptr, &error);
  if (connection == nullptr) {
    std::fprintf(stderr, "[setup] the test service's certificate could not be checked: %s\n",
                 error ? error->message : "unknown error");
    g_clear_error(&error);
  } else {
    // The client hands the TLS stream back wrapped as a socket connection.
    GIOStream* stream = G_IO_STREAM(connection);
    if (G_IS_TCP_WRAPPER_CONNECTION(stream)) stream = g_tcp_wrapper_connection_get_base_io_stream(G_TCP_WRAPPER_CONNECTION(stream));
    GTlsCertificate* peer = G_IS_TLS_CONNECTION(stream) ? g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(stream)) : nullptr;
    // A stream that turns out not to be TLS counts as an error, so it can never lead to the
    // exception below.
    const GTlsCertificateFlags errors =
        G_IS_TLS_CONNECTION(stream) ? g_tls_connection_get_peer_certificate_errors(G_TLS_CONNECTION(stream)) : G_TLS_CERTIFICATE_GENERIC_ERROR;
    if (peer != nullptr && errors == 0) {
      // The exception covers this one certificate on this host, not everything the CA signs; a new
      // certificate needs a new check.
      webkit_web_context_allow_tls_certificate_for_host(context, peer, host.c_str());
      std::printf("[setup] the web view accepts the test service's certificate for %s\n", host.c_str());
      std::fflush(stdout);
    }
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
  }
  g_object_unref(client);
  g_object_unref(database);
}

}  // namespace kelvane::shell
