// The page's HTTP client over libcurl, driven by the run time like the clip upload (no thread waits for a
// request): create a request, send it, read its body once, cancel it. No time-out of its own, no retries, no
// redirects followed; the permission table's address scope was checked before the request was made.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace kelvane::shell {

std::unique_ptr<Extension> make_http_extension();

}  // namespace kelvane::shell
