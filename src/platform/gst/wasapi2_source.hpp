// "wasapi2src": sound capture from the sound server. A capture device by the id the device provider lists
// (empty: the default input), or with "loopback" the sound an output plays (its monitor; empty: the
// default output), or with "loopback-mode" only the sound of a process tree (or all but it), wherever it
// plays. Opening fails its NULL to READY change with an error on the bus when the server, the device or the
// process cannot be found, which is what the live stream's audio open test looks for.
#pragma once

#include <gst/audio/gstaudiosrc.h>

G_BEGIN_DECLS

#define KELVANE_TYPE_WASAPI2_SOURCE (kelvane_wasapi2_source_get_type())
G_DECLARE_FINAL_TYPE(Wasapi2Src, kelvane_wasapi2_source, KELVANE, WASAPI2_SOURCE, GstAudioSrc)

#define KELVANE_TYPE_WASAPI2_LOOPBACK_MODE (kelvane_wasapi2_loopback_mode_get_type())
GType kelvane_wasapi2_loopback_mode_get_type(void);

typedef enum {
  KELVANE_WASAPI2_LOOPBACK_MODE_DEFAULT = 0,
  KELVANE_WASAPI2_LOOPBACK_MODE_INCLUDE_PROCESS_TREE = 1,
  KELVANE_WASAPI2_LOOPBACK_MODE_EXCLUDE_PROCESS_TREE = 2,
} KelvaneWasapi2LoopbackMode;

G_END_DECLS
