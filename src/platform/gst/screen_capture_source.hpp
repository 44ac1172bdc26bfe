// The common ground of our screen-capture sources: a live push source that reads a monitor (or, for the
// sources that offer it, one window) of the X server at the frame rate downstream asks for, as BGRx frames
// in system memory, optionally carrying the caps feature of the platform element it stands in for.
#pragma once

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define KELVANE_TYPE_SCREEN_CAPTURE_SOURCE (kelvane_screen_capture_source_get_type())
G_DECLARE_DERIVABLE_TYPE(KelvaneScreenCaptureSource, kelvane_screen_capture_source, KELVANE,
                         SCREEN_CAPTURE_SOURCE, GstPushSrc)

struct _KelvaneScreenCaptureSourceClass {
  GstPushSrcClass parent_class;
};

// How a captured window is read (the nicks of the capture-api enumeration map onto these).
typedef enum {
  KELVANE_WINDOW_READ_SCREEN = 0,    // what the screen shows where the window lies
  KELVANE_WINDOW_READ_CONTENTS = 1,  // the window's own contents, also where other windows cover it
} KelvaneWindowReadMode;

// Adds the "src" pad template to a subclass: BGRx frames carrying `memory_feature` (NULL: plain memory).
void kelvane_screen_capture_source_class_add_src_template(GstElementClass* element_class,
                                                          const char* memory_feature);

// For the sources that capture windows: 0 captures the monitor of "monitor-index" instead.
void kelvane_screen_capture_source_set_window(KelvaneScreenCaptureSource* self, guint64 window);
guint64 kelvane_screen_capture_source_get_window(KelvaneScreenCaptureSource* self);
void kelvane_screen_capture_source_set_window_read_mode(KelvaneScreenCaptureSource* self,
                                                        KelvaneWindowReadMode mode);
KelvaneWindowReadMode kelvane_screen_capture_source_get_window_read_mode(KelvaneScreenCaptureSource* self);

G_END_DECLS
