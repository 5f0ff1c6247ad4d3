// The process-wide list of FFmpeg hardware devices: the devices created from
// -init_hw_device and -qsv_device, the devices decoders create for themselves,
// and the look-ups with which encoders and filter graphs pick them up. Every
// transcoder instance shares the list; each instance's clean-up empties it.
//
// Lifetime: every record handed out (by a look-up, or through the dev
// argument of a creation) carries a reference of its own that the caller
// gives back with hw_device_unref. Emptying the list drops only the list's
// references, so a record that another transcoder still holds stays valid
// until that transcoder lets it go. All calls are safe from any thread.
#pragma once

#include "FFmpegHeader.h"

namespace quillon {
inline namespace FFmpegHW {

// The device of that type when exactly one is listed, else nil. A non-nil
// result is a reference of the caller's (hw_device_unref).
PHWDevice hw_device_get_by_type(AVHWDeviceType type);
// The first device listed with exactly that name, else nil. A non-nil result
// is a reference of the caller's (hw_device_unref).
PHWDevice hw_device_get_by_name(const char *name);

// Creates a device from an -init_hw_device argument and lists it:
//   type[=name][:device[,key=value...]] | type[=name],key=value... |
//   type[=name]@source
// Returns 0, or a negative error (-22 for a malformed device string). When dev is
// given it receives a reference of the caller's.
int hw_device_init_from_string(const char *arg, PHWDevice *dev);
// Creates a device of a type with an automatic name from an optional device
// string and lists it. Returns 0 or a negative error; dev as above.
int hw_device_init_from_type(AVHWDeviceType type, const char *device, PHWDevice *dev);

// Drops the list's reference to every device and empties the list.
void hw_device_free_all();

// Gives back a reference handed out above and sets *dev to nil.
void hw_device_unref(PHWDevice *dev);

// The device for filter graphs: the given one's, else the last listed one's
// (with a warning when several are listed), else nil. A non-nil result is a
// new reference to the device context; free it with av_buffer_unref.
AVBufferRef *hw_device_for_filter(PHWDevice filter_hw_device);

// Device creation, replaceable so that tests run without hardware; nil
// members call FFmpeg's av_hwdevice_ctx_create and
// av_hwdevice_ctx_create_derived.
struct THWDeviceFactory {
  int (*create)(AVBufferRef **device_ref, AVHWDeviceType type, const char *device,
                AVDictionary *opts, int flags);
  int (*create_derived)(AVBufferRef **dst_ref, AVHWDeviceType type, AVBufferRef *src_ref,
                        int flags);
};
// Installs a factory and returns the one it replaces.
THWDeviceFactory hw_device_set_factory(const THWDeviceFactory &factory);

}  // namespace FFmpegHW
}  // namespace quillon
