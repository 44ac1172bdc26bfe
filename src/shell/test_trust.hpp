// In a test run only: lets the web view accept the loopback test service's certificate, after checking that
// it chains to the run's throw-away CA. Never used otherwise; the system's trust is never changed.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace kelvane::shell {

void trust_test_service(WebKitWebContext* context, const std::string& ca_file);

}  // namespace kelvane::shell
