// The common ground of "d3d11download" and "d3d12download": frames that carry a GPU memory feature leave as
// plain system-memory frames (and plain frames pass as they are). Our featured frames already live in
// system memory, so the buffers pass through untouched; only the caps change.
#pragma once

#include <gst/base/gstbasetransform.h>

G_BEGIN_DECLS

#define KELVANE_TYPE_MEMORY_DOWNLOAD (kelvane_memory_download_get_type())
G_DECLARE_DERIVABLE_TYPE(KelvaneMemoryDownload, kelvane_memory_download, KELVANE, MEMORY_DOWNLOAD,
                         GstBaseTransform)

struct _KelvaneMemoryDownloadClass {
  GstBaseTransformClass parent_class;
  const char* memory_feature;  // set by the subclass's class_init
};

// Sets the class's feature and adds the pad templates for it.
void kelvane_memory_download_class_set_feature(KelvaneMemoryDownloadClass* klass, const char* memory_feature);

G_END_DECLS
