// "wasapi2src": sound capture from the sound server. A capture device by the id the device provider lists
// (empty: the default input), or with "loopback" the sound an output plays (its monitor; empty: the
// default output). Opening fails its NULL to READY change with an error on the bus when the server or the
// device cannot be reached, which is what the live stream's audio open test looks for.
#pragma once

#include <gst/audio/gstaudiosrc.h>

G_BEGIN_DECLS

#define KELVANE_TYPE_WASAPI2_SOURCE (kelvane_wasapi2_source_get_type())
G_DECLARE_FINAL_TYPE(Wasapi2Src, kelvane_wasapi2_source, KELVANE, WASAPI2_SOURCE, GstAudioSrc)

G_END_DECLS
