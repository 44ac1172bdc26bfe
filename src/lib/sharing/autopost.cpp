#include "sharing/autopost.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include <curl/curl.h>

#include "build_settings.hpp"
#include "commands/command_body.hpp"
#include "net/http_exchange.hpp"
#include "support/service_settings.hpp"
#include "sharing/reply_json.hpp"
#include "sharing/reply_text.hpp"

namespace kelvane {

namespace {

constexpr std::string_view autopost_path = "/api/autopost/posts";
constexpr const char* fallback_file_name = "clip.mp4";
constexpr const char* clip_content_type = "video/mp4";

constexpr std::string_view read_clip_failed_text = "Failed to read clip ";
constexpr std::string_view invalid_clip_part_text = "Invalid clip part: ";
constexpr std::string_view upload_failed_text = "Upload request failed: ";
constexpr std::string_view read_response_failed_text = "Failed to read upload response: ";
constexpr std::string_view not_a_regular_file_text = "not a regular file";

// Said instead of the token itself, which must never reach a text the user or a log can see.
constexpr const char* token_not_a_header_text =
    "the bearer token holds a character that an HTTP header value cannot carry";

std::string system_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// A header value may hold tabs, spaces, visible ASCII and bytes from 0x80 up; a line break or another control
// character would end the header or smuggle in another one.
bool can_be_header_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const unsigned byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

// The request's resources, released together when the upload ends however it ends.
struct UploadRequest {
  CURL* easy = nullptr;
  curl_mime* form = nullptr;
  curl_slist* headers = nullptr;

  UploadRequest() = default;
  UploadRequest(const UploadRequest&) = delete;
  UploadRequest& operator=(const UploadRequest&) = delete;
  ~UploadRequest() {
    if (form != nullptr) curl_mime_free(form);
    if (headers != nullptr) curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

// Feeds the clip part from the bytes already in memory, so the file is not copied a second time.
struct ClipSource {
  const std::string* bytes;
  std::size_t offset = 0;

  static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto* source = static_cast<ClipSource*>(self);
    const std::size_t left = source->bytes->size() - source->offset;
    const std::size_t taken = std::min(left, size * count);
    std::memcpy(buffer, source->bytes->data() + source->offset, taken);
    source->offset += taken;
    return taken;
  }

  static int seek(void* self, curl_off_t offset, int origin) {
    auto* source = static_cast<ClipSource*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > source->bytes->size())
      return CURL_SEEKFUNC_FAIL;
    source->offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

// A text field: its value as given, no content type of its own.
CURLcode add_text_field(curl_mime* form, const char* name, const std::string& value) {
  curl_mimepart* part = curl_mime_addpart(form);
  if (part == nullptr) return CURLE_OUT_OF_MEMORY;
  if (CURLcode named = curl_mime_name(part, name); named != CURLE_OK) return named;
  return curl_mime_data(part, value.data(), value.size());
}

// Builds the form fields after the clip part, in the order the service reads them.
CURLcode add_detail_fields(curl_mime* form, const AutopostArgs& args) {
  CURLcode code = add_text_field(form, "title", args.title);
  if (code == CURLE_OK && args.description) code = add_text_field(form, "description", *args.description);
  if (code == CURLE_OK && args.privacy) code = add_text_field(form, "privacy", *args.privacy);
  if (code == CURLE_OK && args.publish_at) code = add_text_field(form, "publish_at", *args.publish_at);
  if (args.tags) {
    for (const std::string& tag : *args.tags) {
      if (code == CURLE_OK) code = add_text_field(form, "tags[]", tag);
    }
  }
  if (args.services) {
    for (const std::string& service : *args.services) {
      if (code == CURLE_OK) code = add_text_field(form, "services[]", service);
    }
  }
  return code;
}

}  // namespace

nlohmann::ordered_json write_json(const AutopostResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["body"] = nlohmann::ordered_json(result.body);
  out["status"] = result.status;
  return out;
}

std::string clip_file_name(std::string_view file_path) {
  std::string_view last;
  bool any = false;
  std::size_t at = 0;
  while (at <= file_path.size()) {
    std::size_t slash = file_path.find('/', at);
    if (slash == std::string_view::npos) slash = file_path.size();
    std::string_view component = file_path.substr(at, slash - at);
    if (!component.empty() && component != ".") {
      last = component;
      any = true;
    }
    at = slash + 1;
  }
  if (!any || last == "..") return fallback_file_name;
  return std::string(last);
}

Result<std::string> read_clip_file(const std::string& path) {
  // Opened without blocking (a FIFO with no writer would hold the pool thread for good) and checked after
  // opening, on the file actually opened: only a regular file has an end to read to (a device such as
  // /dev/zero never ends).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return make_error(system_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return make_error(system_error_text(errno));
  if (S_ISDIR(info.st_mode)) return make_error(system_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return make_error(std::string(not_a_regular_file_text));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  std::string contents;
  if (info.st_size > 0) contents.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(system_error_text(errno));
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  return contents;
}

std::string autopost_address() { return std::string("https://") + service_settings().service_host + std::string(autopost_path); }

Task<Result<AutopostResult>> submit_autopost(AutopostArgs args) {
  std::string host = service_settings().service_host;
  co_return co_await submit_autopost_to_host(std::move(host), std::move(args));
}

Task<Result<AutopostResult>> submit_autopost_to_host(std::string host, AutopostArgs args) {
  const std::string file_name = clip_file_name(args.file_path);

  // Named, not a temporary of the co_await expression: this compiler mishandles class temporaries that live
  // across a suspension.
  auto read = [path = args.file_path] { return read_clip_file(path); };
  auto joined = co_await Runtime::global().spawn_blocking(std::move(read));
  if (!joined) co_return make_error(std::string(join_read_task_text) + joined.error());
  if (!*joined) co_return make_error(std::string(read_clip_failed_text) + args.file_path + ": " + joined->error());
  const std::string clip = std::move(*joined).value();

  ensure_curl_initialised();
  UploadRequest request;
  request.easy = curl_easy_init();
  if (request.easy == nullptr) co_return make_error(std::string(upload_failed_text) + "cannot make an HTTP client");
  request.form = curl_mime_init(request.easy);
  if (request.form == nullptr) co_return make_error(std::string(upload_failed_text) + "cannot make the form");

  ClipSource source{&clip};
  curl_mimepart* video = curl_mime_addpart(request.form);
  CURLcode part = video == nullptr ? CURLE_OUT_OF_MEMORY : curl_mime_name(video, "video");
  if (part == CURLE_OK)
    part = curl_mime_data_cb(video, static_cast<curl_off_t>(clip.size()), &ClipSource::read, &ClipSource::seek,
                             nullptr, &source);
  if (part == CURLE_OK) part = curl_mime_filename(video, file_name.c_str());
  if (part == CURLE_OK) part = curl_mime_type(video, clip_content_type);
  if (part != CURLE_OK) co_return make_error(std::string(invalid_clip_part_text) + curl_easy_strerror(part));

  if (CURLcode fields = add_detail_fields(request.form, args); fields != CURLE_OK)
    co_return make_error(std::string(upload_failed_text) + curl_easy_strerror(fields));

  if (!can_be_header_value(args.token)) co_return make_error(std::string(upload_failed_text) + token_not_a_header_text);
  const std::string authorization = "Authorization: Bearer " + args.token;
  curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
  if (headers != nullptr) {
    request.headers = headers;
    headers = curl_slist_append(request.headers, "Accept: application/json");
  }
  if (headers == nullptr) co_return make_error(std::string(upload_failed_text) + "cannot make the request headers");
  request.headers = headers;

  const std::string address = "https://" + host + std::string(autopost_path);
  CURL* easy = request.easy;
  curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, request.form);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request.headers);
  // HTTP/1.1 keeps the token out of any header-compression table; the client lives for this call only, so
  // its connection is closed, never kept for another upload.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  apply_tls_trust(easy, address);

  HttpReply reply = co_await perform_http_exchange(easy);
  if (reply.code != CURLE_OK) {
    if (reply.head_received) co_return make_error(std::string(read_response_failed_text) + reply.error);
    co_return make_error(std::string(upload_failed_text) + reply.error);
  }

  AutopostResult result;
  result.status = static_cast<std::uint16_t>(reply.status);
  result.body = reply_body_json(decode_reply_body(reply.content_type, reply.body));
  co_return result;
}

}  // namespace kelvane
