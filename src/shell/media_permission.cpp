/*
 * Answers WebKit's permission requests by the type of the request and by whether the page is the
 * application's own. decide_permission_request asks allows_permission_request for the verdict and
 * then either allows or denies the request, writing a line to standard error before a denial.
 */
#include "shell/media_permission.hpp"

#include <cstdio>
#include <string>

namespace kelvane::shell {

namespace {

// What a refused request asked for, as the refusal's line names it.
std::string asked_for(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    std::string what;
    // Joins the parts as they come: microphone and camera together read "the microphone and the
    // camera".
    const auto add = [&what](const char* kind) { what += (what.empty() ? "" : " and ") + std::string(kind); };
    if (webkit_user_media_permission_is_for_audio_device(media)) add("the microphone");
    if (webkit_user_media_permission_is_for_video_device(media)) add("the camera");
    if (webkit_user_media_permission_is_for_display_device(media)) add("the screen");
    return what.empty() ? "a capture" : what;
  }
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return "the devices' names";
  // For other kinds of request the GObject type name stands in for a description.
  return G_OBJECT_TYPE_NAME(request);
}

}  // namespace

bool allows_permission_request(WebKitPermissionRequest* request, bool own_page) {
  if (!own_page) return false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // One request can ask for several devices and is answered as a whole, so microphone plus
    // camera is refused rather than cut down to the microphone.
    return webkit_user_media_permission_is_for_audio_device(media) &&
           !webkit_user_media_permission_is_for_video_device(media) &&
           !webkit_user_media_permission_is_for_display_device(media);
  }
  return WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request);
}

void decide_permission_request(WebKitPermissionRequest* request, const char* page_uri, bool own_page) {
  if (allows_permission_request(request, own_page)) {
    webkit_permission_request_allow(request);
    return;
  }
  std::fprintf(stderr, "[shell] permission refused: %s for %s\n", asked_for(request).c_str(),
               page_uri != nullptr ? page_uri : "a page without an address");
  webkit_permission_request_deny(request);
}

}  // namespace kelvane::shell
