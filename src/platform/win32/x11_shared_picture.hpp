// Reading a window's picture through shared memory: the server writes the pixels straight into a segment
// the connection keeps for the next picture, instead of sending them through the socket into a fresh buffer.
#pragma once

#include <X11/Xlib.h>

#include "platform/win32/x11_connection.hpp"

namespace kelvane::win32::x11 {

// The picture of `drawable`'s rectangle in the connection's segment, or nullptr when shared memory cannot be
// used (the caller then reads the picture the plain way). The image and its pixels stay valid until the
// connection's next picture; give it back with destroy_shared_picture.
XImage* shared_picture(Session& session, Connection& connection, Drawable drawable, Visual* visual, int depth,
                       int x, int y, unsigned width, unsigned height);

// Frees the image record; the pixels stay in the connection's segment for the next picture.
int destroy_shared_picture(XImage* image);

}  // namespace kelvane::win32::x11
