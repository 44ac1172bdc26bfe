// Answers a request of the asset scheme from the file system (the web view's side of the asset protocol).
#pragma once

#include <webkit2/webkit2.h>

namespace kelvane::shell {

void answer_asset_request(WebKitURISchemeRequest* request);

}  // namespace kelvane::shell
