#include "platform/win32/x11_shared_picture.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstddef>

namespace kelvane::win32::x11 {
namespace {

// Segments grow in steps of this size so that windows of nearly the same size share one.
constexpr std::size_t segment_step = 1 << 20;

using Segment = Connection::SharedSegment;

// Our mapping only: the segment is already marked for removal, so it goes once the server lets go of it.
void release_local(Segment& segment) {
  if (segment.info.shmaddr != nullptr) shmdt(segment.info.shmaddr);
  segment = Segment{};
}

// The connection's segment, of at least `needed` bytes and attached, or false.
bool ready_segment(Session& session, Connection& connection, std::size_t needed) {
  Segment& segment = connection.shared_segment();
  if (segment.attached && segment.size >= needed) return true;
  if (segment.attached) {
    XShmDetach(session.display(), &segment.info);
    session.take_error();
  }
  release_local(segment);

  const std::size_t size = (needed + segment_step - 1) / segment_step * segment_step;
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  segment.info.shmid = id;
  segment.info.shmaddr = static_cast<char*>(address);
  segment.info.readOnly = False;
  segment.size = size;
  session.clear_error();
  const bool accepted = XShmAttach(session.display(), &segment.info) == True && session.take_error() == 0;
  // Marked for removal at once: nothing is left behind whichever side goes first.
  shmctl(id, IPC_RMID, nullptr);
  if (!accepted) {
    release_local(segment);
    // A server that cannot reach our memory (another machine, another namespace) never will.
    connection.lose_shared_memory();
    return false;
  }
  segment.attached = true;
  return true;
}

}  // namespace

XImage* shared_picture(Session& session, Connection& connection, Drawable drawable, Visual* visual, int depth,
                       int x, int y, unsigned width, unsigned height) {
  if (!connection.has_shared_memory() || width == 0 || height == 0) return nullptr;
  XShmSegmentInfo shape{};
  XImage* image = XShmCreateImage(session.display(), visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shape,
                                  width, height);
  if (image == nullptr) return nullptr;
  const std::size_t needed = static_cast<std::size_t>(image->bytes_per_line) * height;
  if (!ready_segment(session, connection, needed)) {
    destroy_shared_picture(image);
    return nullptr;
  }
  Segment& segment = connection.shared_segment();
  image->data = segment.info.shmaddr;
  image->obdata = reinterpret_cast<char*>(&segment.info);
  // Fails with its own error; what earlier requests reported stays for the caller to take.
  if (XShmGetImage(session.display(), drawable, image, x, y, AllPlanes) != True) {
    destroy_shared_picture(image);
    return nullptr;
  }
  return image;
}

int destroy_shared_picture(XImage* image) {
  if (image == nullptr) return 0;
  image->data = nullptr;
  return XDestroyImage(image);
}

}  // namespace kelvane::win32::x11
