/*
 * Reads pixels of the screen or of one window into caller-owned BGRx frames over one XCB
 * connection, and blends the pointer over them. Opening picks the screen, insists on 32-bit pixels
 * and notes which extensions the server has; those flags then choose the path of later calls. Both
 * grab methods end in read_drawable, which takes the image through shared memory when ensure_shm
 * can provide it and through the socket otherwise, and turns X errors into a GrabOutcome. The
 * shared segment is kept between reads and released before the connection closes. The pointer is
 * drawn after a grab, since it blends with the pixels already there.
 */
#include "x11_screen.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kelvane::x11 {

namespace {

// X protocol error codes that mean the window or drawable is gone.
constexpr uint8_t bad_window = 3;
constexpr uint8_t bad_drawable = 9;
// Unlike the two codes above, this one does not mean the target is gone: GetImage answers it when
// a window is not viewable or the rectangle reaches outside the drawable, so it becomes
// `unreadable`.
constexpr uint8_t bad_match = 8;
constexpr int bytes_per_pixel = 4;

template <typename T>
struct FreeDeleter {
  void operator()(T* pointer) const { std::free(pointer); }
};
// XCB replies and errors are malloc'ed blocks the caller frees.
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// The error must not be null. The result reads like "reading the screen failed (X error 11)".
std::string error_text(const char* what, const xcb_generic_error_t* error) {
  return std::string(what) + " (X error " + std::to_string(error->error_code) + ")";
}

// These are XCB's own connection codes, not X protocol errors. Codes without a case, such as a
// plain socket failure, get the general text.
std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name cannot be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the display has no such screen";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    default:
      return "the X server cannot be reached";
  }
}

// XCB caches this reply and keeps owning it, so it is held as a raw pointer and must not go into a
// Reply, which would free it.
bool extension_present(xcb_connection_t* connection, xcb_extension_t* extension) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, extension);
  return data != nullptr && data->present;
}

// Waits for one round trip. A failed request gives an empty name rather than an error.
std::string atom_name(xcb_connection_t* connection, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr));
  if (!reply) return {};
  // The name in the reply has no terminating zero, so its length has to be passed along.
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<size_t>(xcb_get_atom_name_name_length(reply.get())));
}

// Premultiplied ARGB over BGRx.
void blend_pixel(uint32_t argb, uint8_t* pixel) {
  // The colour channels already carry their alpha, so only the old pixel is scaled. With alpha
  // 128, blue 64 and an old blue of 200, the result is 64 + 200 * 127 / 255 = 64 + 99 = 163. The
  // cap at 255 keeps a colour larger than its alpha from wrapping around in the byte.
  const uint32_t alpha = argb >> 24;
  if (alpha == 0) return;
  const uint32_t inverse = 255 - alpha;
  const uint32_t red = (argb >> 16) & 0xff;
  const uint32_t green = (argb >> 8) & 0xff;
  const uint32_t blue = argb & 0xff;
  pixel[0] = static_cast<uint8_t>(std::min<uint32_t>(255, blue + pixel[0] * inverse / 255));
  pixel[1] = static_cast<uint8_t>(std::min<uint32_t>(255, green + pixel[1] * inverse / 255));
  pixel[2] = static_cast<uint8_t>(std::min<uint32_t>(255, red + pixel[2] * inverse / 255));
}

// Clears the visible bytes of each row and leaves any padding up to `stride` untouched.
void fill_black(uint8_t* dest, int width, int height, int stride) {
  for (int row = 0; row < height; ++row) std::memset(dest + static_cast<size_t>(row) * stride, 0, width * 4);
}

}  // namespace

std::unique_ptr<ScreenConnection> ScreenConnection::open(const std::string& display_name, std::string& error) {
  std::unique_ptr<ScreenConnection> self(new ScreenConnection());
  // A name given by the caller wins over the environment, and getenv may return null, which must
  // not reach the string.
  const char* from_environment = std::getenv("DISPLAY");
  self->display_name_ = !display_name.empty() ? display_name : (from_environment ? from_environment : "");
  if (self->display_name_.empty()) {
    error = "no X display is set (DISPLAY is empty)";
    return nullptr;
  }

  // XCB fills this in from the display name: ":0.1" gives screen 1, ":0" gives 0.
  int screen_number = 0;
  self->connection_ = xcb_connect(self->display_name_.c_str(), &screen_number);
  // xcb_connect returns a connection object even on failure, so the error has to be asked for. The
  // early returns need no cleanup of their own, because destroying `self` disconnects it.
  if (int code = xcb_connection_has_error(self->connection_); code != 0) {
    error = "cannot open X display " + self->display_name_ + ": " + connection_error_text(code);
    return nullptr;
  }

  const xcb_setup_t* setup = xcb_get_setup(self->connection_);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  // Stops early when the server has fewer screens than asked for, which leaves `rem` at 0 for the
  // check below.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    error = "X display " + self->display_name_ + " has no screen " + std::to_string(screen_number);
    return nullptr;
  }
  // Points into the setup data that the connection owns, so it is valid until the disconnect.
  self->screen_ = screens.data;

  // Frames are BGRx: the screen must store its pixels in 32 bits.
  bool thirty_two_bits = false;
  for (xcb_format_iterator_t formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
       xcb_format_next(&formats)) {
    // Depth and storage size differ: a depth of 24 is commonly stored in 32 bits and passes, while
    // a depth of 16 stored in 16 bits is refused.
    if (formats.data->depth == self->screen_->root_depth) thirty_two_bits = formats.data->bits_per_pixel == 32;
  }
  if (!thirty_two_bits || self->screen_->root_depth < 24) {
    error = "X display " + self->display_name_ + " has depth " + std::to_string(self->screen_->root_depth) +
            ", which is not stored as 32-bit pixels";
    return nullptr;
  }

  xcb_connection_t* c = self->connection_;
  // Sends the four extension queries together, so that the checks below do not each wait for a
  // round trip of their own.
  xcb_prefetch_extension_data(c, &xcb_randr_id);
  xcb_prefetch_extension_data(c, &xcb_composite_id);
  xcb_prefetch_extension_data(c, &xcb_xfixes_id);
  xcb_prefetch_extension_data(c, &xcb_shm_id);

  if (extension_present(c, &xcb_randr_id)) {
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // Monitor requests arrived with RandR 1.5, so 1.4 fails this test while 1.5 and 2.0 pass.
    self->has_randr_monitors_ =
        version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
  }
  if (extension_present(c, &xcb_composite_id)) {
    Reply<xcb_composite_query_version_reply_t> version(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    // Naming a window's pixmap, which grab_window relies on, needs Composite 0.2.
    self->has_composite_ = version && (version->major_version > 0 || version->minor_version >= 2);
  }
  if (extension_present(c, &xcb_xfixes_id)) {
    // XFixes expects a client to negotiate the version before its other requests, so this query
    // matters even though a low version is enough.
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    self->has_xfixes_ = version && version->major_version >= 1;
  }
  // Presence alone does not prove that memory can be shared; ensure_shm finds that out on first
  // use and clears the flag if not.
  self->has_shm_ = extension_present(c, &xcb_shm_id);
  return self;
}

ScreenConnection::~ScreenConnection() {
  // Comes first because detaching the segment sends a request over the connection.
  release_shm();
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

ScreenRect ScreenConnection::root_rect() const {
  return ScreenRect{0, 0, screen_->width_in_pixels, screen_->height_in_pixels};
}

std::vector<MonitorInfo> ScreenConnection::monitors() {
  std::vector<MonitorInfo> result;
  if (has_randr_monitors_) {
    // The final 1 asks for active monitors only.
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, screen_->root, 1), nullptr));
    if (reply) {
      for (xcb_randr_monitor_info_iterator_t it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* info = it.data;
        result.push_back(MonitorInfo{atom_name(connection_, info->name),
                                     ScreenRect{info->x, info->y, info->width, info->height}, info->primary != 0});
      }
    }
  }
  // Also covers a failed request and an empty answer, so callers get at least one entry.
  if (result.empty()) result.push_back(MonitorInfo{"screen", root_rect(), true});
  return result;
}

// GetGeometry gives a position relative to the parent window, so only the size is taken from it.
// The origin comes from translating the window's own point (0, 0) to the root.
std::optional<ScreenRect> ScreenConnection::window_rect(uint32_t window) {
  xcb_generic_error_t* raw_error = nullptr;
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), &raw_error));
  Reply<xcb_generic_error_t> error(raw_error);
  if (!geometry) return std::nullopt;
  // A pixmap id answers GetGeometry too; only a window translates to root coordinates.
  Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
      connection_, xcb_translate_coordinates(connection_, window, screen_->root, 0, 0), &raw_error));
  error.reset(raw_error);
  if (!origin) return std::nullopt;
  return ScreenRect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

void ScreenConnection::keep_window_contents(uint32_t window) {
  if (!has_composite_) return;
  // Automatic redirection leaves painting the window on the screen to the server. The checked form
  // brings an error back here, where it is dropped, instead of letting it surface later in the
  // event queue.
  xcb_void_cookie_t cookie =
      xcb_composite_redirect_window_checked(connection_, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  Reply<xcb_generic_error_t> error(xcb_request_check(connection_, cookie));
}

// Makes sure a segment of at least `bytes` is attached on both sides. A larger one is reused, so
// the segment grows with the biggest read and does not shrink. A failure to create or attach one
// clears has_shm_, so later reads go straight to the plain path without trying again.
bool ScreenConnection::ensure_shm(size_t bytes) {
  if (!has_shm_) return false;
  if (shm_data_ != nullptr && shm_size_ >= bytes) return true;
  release_shm();

  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) {
    has_shm_ = false;
    return false;
  }
  void* data = shmat(id, nullptr, 0);
  // shmat reports failure as -1 cast to a pointer, not as null. Removing the segment here frees it
  // at once, as nobody is attached.
  if (data == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    has_shm_ = false;
    return false;
  }
  uint32_t segment = xcb_generate_id(connection_);
  // The check waits for the server's answer. Marking the segment for removal before the server has
  // attached could make its attach fail.
  Reply<xcb_generic_error_t> error(
      xcb_request_check(connection_, xcb_shm_attach_checked(connection_, segment, static_cast<uint32_t>(id), 0)));
  // Once the server holds it, the segment can be marked for removal: it then goes away with the last user
  // even if this process dies.
  shmctl(id, IPC_RMID, nullptr);
  if (error) {
    // The segment is already marked for removal, so this detach lets the system free it.
    shmdt(data);
    has_shm_ = false;  // a server on another machine, or one without access to our segments
    return false;
  }
  // The fields are set only after both sides are attached, so a non-null shm_data_ means that size
  // and segment are valid too.
  shm_id_ = id;
  shm_data_ = static_cast<uint8_t*>(data);
  shm_size_ = bytes;
  shm_segment_ = segment;
  return true;
}

void ScreenConnection::release_shm() {
  if (shm_data_ == nullptr) return;
  // XCB buffers requests, so the flush is what actually sends the detach. Clearing shm_data_ below
  // makes a second call do nothing.
  xcb_shm_detach(connection_, shm_segment_);
  xcb_flush(connection_);
  shmdt(shm_data_);
  shm_data_ = nullptr;
  shm_size_ = 0;
  shm_id_ = -1;
}

// `dest` must hold `height` rows of `stride` bytes, with `stride` at least width * 4. The pixels
// are copied only after a complete answer, so a failed read leaves `dest` as it was.
GrabOutcome ScreenConnection::read_drawable(uint32_t drawable, int x, int y, int width, int height, uint8_t* dest,
                                            int stride, std::string& error) {
  const size_t row_bytes = static_cast<size_t>(width) * bytes_per_pixel;
  const size_t bytes = row_bytes * height;
  xcb_generic_error_t* raw_error = nullptr;
  const uint8_t* pixels = nullptr;
  Reply<xcb_shm_get_image_reply_t> shm_reply;
  Reply<xcb_get_image_reply_t> plain_reply;

  // The plain request is chosen when no segment is available, not as a second try after a failed
  // shared read: that failure carries the error code that tells what happened to the target.
  if (ensure_shm(bytes)) {
    shm_reply.reset(xcb_shm_get_image_reply(
        connection_,
        xcb_shm_get_image(connection_, drawable, static_cast<int16_t>(x), static_cast<int16_t>(y),
                          static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, shm_segment_, 0),
        &raw_error));
    // The server writes the pixels into the segment before it replies, so they may be read from
    // here on.
    if (shm_reply) pixels = shm_data_;
  } else {
    plain_reply.reset(xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u),
        &raw_error));
    if (plain_reply) {
      // Keeps the copy below from reading past the end of the reply.
      if (static_cast<size_t>(xcb_get_image_data_length(plain_reply.get())) < bytes) {
        error = "the X server answered a short image";
        return GrabOutcome::failed;
      }
      pixels = xcb_get_image_data(plain_reply.get());
    }
  }

  // Takes ownership of the error from whichever branch ran; it is null after a success.
  Reply<xcb_generic_error_t> reply_error(raw_error);
  if (pixels == nullptr) {
    // Checked first because a broken connection yields neither a reply nor an X error.
    if (int code = xcb_connection_has_error(connection_); code != 0) {
      error = "lost the connection to X display " + display_name_;
      return GrabOutcome::failed;
    }
    if (reply_error && (reply_error->error_code == bad_window || reply_error->error_code == bad_drawable))
      return GrabOutcome::gone;
    // Here and for `gone`, `error` is left unset; the outcome itself tells the caller what
    // happened.
    if (reply_error && reply_error->error_code == bad_match) return GrabOutcome::unreadable;
    error = reply_error ? error_text("reading the screen failed", reply_error.get()) : "reading the screen failed";
    return GrabOutcome::failed;
  }

  // Server rows are packed without gaps. At width 1366 a row has 5464 bytes: a stride of 5464
  // allows one copy, a stride of 5504 needs one per row.
  if (static_cast<size_t>(stride) == row_bytes) {
    std::memcpy(dest, pixels, bytes);
  } else {
    for (int row = 0; row < height; ++row)
      std::memcpy(dest + static_cast<size_t>(row) * stride, pixels + row * row_bytes, row_bytes);
  }
  return GrabOutcome::ok;
}

GrabOutcome ScreenConnection::grab_screen(const ScreenRect& rect, uint8_t* dest, int stride, std::string& error) {
  const ScreenRect root = root_rect();
  // Clips the rectangle to the screen. On a 1920 x 1080 screen, an 800 x 600 rectangle at x =
  // -100, y = 0 gives left 0 and right 700, so 700 columns are read and `start` lies 400 bytes
  // into the first row.
  const int left = std::max(rect.x, root.x);
  const int top = std::max(rect.y, root.y);
  const int right = std::min(rect.x + rect.width, root.x + root.width);
  const int bottom = std::min(rect.y + rect.height, root.y + root.height);
  const bool whole = left == rect.x && top == rect.y && right == rect.x + rect.width &&
                     bottom == rect.y + rect.height;
  // Has to precede the read, which then overwrites the visible part. A rectangle wholly outside
  // the screen stays black and counts as ok.
  if (!whole) fill_black(dest, rect.width, rect.height, stride);
  if (right <= left || bottom <= top) return GrabOutcome::ok;
  uint8_t* start = dest + static_cast<size_t>(top - rect.y) * stride + static_cast<size_t>(left - rect.x) * 4;
  GrabOutcome outcome = read_drawable(screen_->root, left, top, right - left, bottom - top, start, stride, error);
  // The root window always exists; a mismatch there is a failure of its own.
  if (outcome == GrabOutcome::gone || outcome == GrabOutcome::unreadable) {
    if (error.empty()) error = "reading the screen failed";
    return GrabOutcome::failed;
  }
  return outcome;
}

GrabOutcome ScreenConnection::grab_window(uint32_t window, WindowReadMode mode, int width, int height, uint8_t* dest,
                                          int stride, std::string& error) {
  if (mode == WindowReadMode::screen) {
    std::optional<ScreenRect> rect = window_rect(window);
    if (!rect) return GrabOutcome::gone;
    // Only the position is taken from the window. The caller's size is kept because `dest` was
    // laid out for it, even if the window has been resized since.
    rect->width = width;
    rect->height = height;
    return grab_screen(*rect, dest, stride, error);
  }

  if (has_composite_) {
    uint32_t pixmap = xcb_generate_id(connection_);
    // Naming the pixmap is checked before it is read, so that a missing window can be told apart
    // from one that is merely not redirected.
    Reply<xcb_generic_error_t> name_error(xcb_request_check(
        connection_, xcb_composite_name_window_pixmap_checked(connection_, window, pixmap)));
    if (!name_error) {
      GrabOutcome outcome = read_drawable(pixmap, 0, 0, width, height, dest, stride, error);
      // Each call names a new pixmap, which the server would otherwise hold until the connection
      // closes.
      xcb_free_pixmap(connection_, pixmap);
      // The pixmap may be older than a resize that just happened; the next frame picks the new size up.
      if (outcome != GrabOutcome::gone) return outcome;
      // A vanished pixmap says nothing certain about the window, so the window itself is asked.
      return window_rect(window) ? GrabOutcome::unreadable : GrabOutcome::gone;
    }
    if (name_error->error_code == bad_window) return GrabOutcome::gone;
    // Not redirected (for example unmapped): read the window as it stands.
  }
  return read_drawable(window, 0, 0, width, height, dest, stride, error);
}

void ScreenConnection::draw_cursor(int frame_origin_x, int frame_origin_y, uint8_t* dest, int width, int height,
                                   int stride) {
  if (!has_xfixes_) return;
  Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(
      xcb_xfixes_get_cursor_image_reply(connection_, xcb_xfixes_get_cursor_image(connection_), nullptr));
  if (!cursor) return;
  const uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
  // The cursor position is that of its hotspot. A pointer at x = 500 with hotspot 4 over a frame
  // starting at 100 puts the image's left edge at 396.
  const int left = cursor->x - cursor->xhot - frame_origin_x;
  const int top = cursor->y - cursor->yhot - frame_origin_y;
  for (int row = 0; row < cursor->height; ++row) {
    const int y = top + row;
    // Clipping is done per row and per pixel, so a pointer partly or wholly outside the frame
    // writes nothing beyond it.
    if (y < 0 || y >= height) continue;
    for (int column = 0; column < cursor->width; ++column) {
      const int x = left + column;
      if (x < 0 || x >= width) continue;
      blend_pixel(image[row * cursor->width + column], dest + static_cast<size_t>(y) * stride + x * 4);
    }
  }
}

}  // namespace kelvane::x11
