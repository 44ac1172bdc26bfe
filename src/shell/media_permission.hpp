// What a page may capture: only the application's own page, and only sound (a microphone, never a camera or
// the screen); it may also read the devices' names, which is how it finds the microphone the user chose.
// Every other request, and every request of another origin, is refused.
#pragma once

#include <webkit2/webkit2.h>

namespace kelvane::shell {

// Whether `request`, raised by a page that is (`own_page`) or is not the application's own, is allowed.
bool allows_permission_request(WebKitPermissionRequest* request, bool own_page);

// Allows or denies `request` as above, and says on standard error what was refused and to whom.
void decide_permission_request(WebKitPermissionRequest* request, const char* page_uri, bool own_page);

}  // namespace kelvane::shell
