/*
 * Opens the file a request names and hands the web view a stream of it, with the status and
 * headers for a whole file, a byte range or an error. answer_asset_request decides; each of its
 * paths ends in finish, directly or through answer_empty, and finish gives away the headers made
 * at the start. The descriptor is closed by hand until the Unix stream takes it over. For a range
 * the descriptor is moved to the first byte and the stream wrapped in a LimitedStream, which ends
 * after the range although the file may go on.
 */
#include "shell/asset_response.hpp"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/asset_protocol.hpp"
#include "shell/asset_table.hpp"
#include "shell/shell.hpp"

namespace kelvane::shell {

namespace {

// A stream that gives at most `left` bytes of another: the answer to a bounded range.
struct LimitedStream {
  // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent.
  GInputStream parent;
  GInputStream* base;
  guint64 left;
};
struct LimitedStreamClass {
  GInputStreamClass parent_class;
};

// Defines limited_stream_get_type and limited_stream_parent_class, and finds the class_init and
// init functions below by their names.
G_DEFINE_TYPE(LimitedStream, limited_stream, G_TYPE_INPUT_STREAM)

gssize limited_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<LimitedStream*>(stream);
  // Zero is how a GInputStream reports its end.
  if (self->left == 0) return 0;
  const gsize wanted = count < self->left ? count : static_cast<gsize>(self->left);
  const gssize got = g_input_stream_read(self->base, buffer, wanted, cancellable, error);
  // A read may give less than asked: with 100 left and 60 read, 40 remain. An error (-1) leaves
  // the count alone.
  if (got > 0) self->left -= static_cast<guint64>(got);
  return got;
}

gboolean limited_close(GInputStream* stream, GCancellable* cancellable, GError** error) {
  return g_input_stream_close(reinterpret_cast<LimitedStream*>(stream)->base, cancellable, error);
}

// GInputStream closes itself on dispose, which comes before finalize, so limited_close still finds
// the base alive.
void limited_finalize(GObject* object) {
  g_object_unref(reinterpret_cast<LimitedStream*>(object)->base);
  G_OBJECT_CLASS(limited_stream_parent_class)->finalize(object);
}

void limited_stream_class_init(LimitedStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = limited_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = limited_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = limited_close;
}

void limited_stream_init(LimitedStream*) {}

// Takes over the caller's reference to `base` instead of adding one; limited_finalize drops it.
GInputStream* limited_stream_new(GInputStream* base, guint64 length) {
  auto* self = static_cast<LimitedStream*>(g_object_new(limited_stream_get_type(), nullptr));
  self->base = base;
  self->left = length;
  return G_INPUT_STREAM(self);
}

// Under automation each answer is told on standard output, so a test can see the ranges the web view asked for.
void tell(int status, SoupMessageHeaders* headers) {
  static const bool automation = std::getenv("KELVANE_AUTOMATION") != nullptr;
  if (!automation) return;
  const char* range = soup_message_headers_get_one(headers, "Content-Range");
  std::printf("[asset] %d %s\n", status, range != nullptr ? range : "");
  std::fflush(stdout);
}

// Takes the headers but not the stream: the caller still drops its own reference afterwards.
// Content-Range, where one applies, must already be set.
void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status, const char* reason,
            const std::string& content_type, SoupMessageHeaders* headers) {
  tell(status, headers);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
  soup_message_headers_replace(headers, "Content-Length", std::to_string(length).c_str());
  // Readable by the application's own page only (a fetch of a byte range, a canvas drawing a frame).
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", app_origin);
  soup_message_headers_replace(headers, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void answer_empty(WebKitURISchemeRequest* request, int status, const char* reason, SoupMessageHeaders* headers) {
  // Static because the memory stream points at the data without copying it and may outlive this
  // call.
  static const char text[] = "";
  GInputStream* stream = g_memory_input_stream_new_from_data(text, 0, nullptr);
  finish(request, stream, 0, status, reason, "text/plain", headers);
  g_object_unref(stream);
}

}  // namespace

void answer_asset_request(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::optional<std::string> path = asset_path_from_uri(webkit_uri_scheme_request_get_uri(request));
  const int fd = path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
  struct stat info {};
  // The order matters: fstat needs a descriptor, and the mode is read only once fstat has filled
  // it in. Asking the open descriptor rather than the path means the file checked is the file
  // served.
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    return answer_empty(request, 404, "Not Found", headers);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // O_NONBLOCK only kept a FIFO from blocking the open
  const auto size = static_cast<std::uint64_t>(info.st_size);

  std::optional<std::string_view> range_header;
  SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_text = asked != nullptr ? soup_message_headers_get_one(asked, "Range") : nullptr;
  if (range_text != nullptr) range_header = range_text;
  const RangeAnswer range = resolve_range(range_header, size);
  if (range.kind == RangeAnswer::Kind::unsatisfiable) {
    ::close(fd);
    soup_message_headers_replace(headers, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
    return answer_empty(request, 416, "Range Not Satisfiable", headers);
  }
  const std::string content_type(content_type_for(*path));
  // TRUE makes the stream close the descriptor, so from here on failures drop `file` and do not
  // call close.
  GInputStream* file = g_unix_input_stream_new(fd, TRUE);
  if (range.kind == RangeAnswer::Kind::whole) {
    finish(request, file, static_cast<gint64>(size), 200, "OK", content_type, headers);
    g_object_unref(file);
    return;
  }
  // The stream reads from the descriptor's own offset, so moving that before the first read is
  // enough.
  if (::lseek(fd, static_cast<off_t>(range.first), SEEK_SET) < 0) {
    g_object_unref(file);
    return answer_empty(request, 404, "Not Found", headers);
  }
  // Both ends are inclusive: 800 to 999 is 200 bytes.
  const std::uint64_t length = range.last - range.first + 1;
  GInputStream* limited = limited_stream_new(file, length);  // takes `file`
  soup_message_headers_replace(headers, "Content-Range",
                               ("bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                std::to_string(size))
                                   .c_str());
  finish(request, limited, static_cast<gint64>(length), 206, "Partial Content", content_type, headers);
  g_object_unref(limited);
}

}  // namespace kelvane::shell
