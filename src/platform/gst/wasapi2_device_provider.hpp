// "wasapi2deviceprovider": the sound server's devices as the platform's audio device provider lists them:
// the "Default Audio Capture Device" and "Default Audio Render Device" entries, every input, and every
// output again as a loopback endpoint (its element has "loopback" set). All are of class "Audio/Source",
// with "device.api" = "wasapi2", the id in "device.id" and "is-default" in their properties; each makes a
// "wasapi2src" aimed at itself.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define KELVANE_TYPE_WASAPI2_DEVICE_PROVIDER (kelvane_wasapi2_device_provider_get_type())
G_DECLARE_FINAL_TYPE(Wasapi2DeviceProvider, kelvane_wasapi2_device_provider, KELVANE, WASAPI2_DEVICE_PROVIDER,
                     GstDeviceProvider)

#define KELVANE_TYPE_WASAPI2_DEVICE (kelvane_wasapi2_device_get_type())
G_DECLARE_FINAL_TYPE(Wasapi2Device, kelvane_wasapi2_device, KELVANE, WASAPI2_DEVICE, GstDevice)

G_END_DECLS
