#include "FFmpegHW.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "AVUtilStubs.h"

namespace quillon {
inline namespace FFmpegHW {
namespace {

// A record with its reference count: one reference for the list while the
// device is listed, one for each holder. The count is guarded by the list's
// lock; a record is freed outside the lock (tearing a device down may log).
struct TDeviceEntry {
  THWDevice dev;  // first, so that a PHWDevice is the address of its entry
  int refs;
};
static_assert(std::is_standard_layout_v<TDeviceEntry>);

struct TDeviceList {
  std::mutex lock;
  std::vector<TDeviceEntry *> items;
  THWDeviceFactory factory{};
};

TDeviceList &List() {
  static auto *list = new TDeviceList;  // outlives static destruction
  return *list;
}

TDeviceEntry *EntryOf(PHWDevice dev) { return reinterpret_cast<TDeviceEntry *>(dev); }

void FreeEntry(TDeviceEntry *e) {
  av_free(e->dev.name);
  av_buffer_unref(&e->dev.device_ref);
  av_free(e);
}

// The lock is held by the caller of every routine up to AddLocked.

TDeviceEntry *FindLocked(TDeviceList &l, const char *name) {
  for (TDeviceEntry *e : l.items)
    if (std::strcmp(e->dev.name, name) == 0) return e;
  return nullptr;
}

PHWDevice HoldLocked(TDeviceEntry *e) {
  if (!e) return nullptr;
  e->refs++;
  return &e->dev;
}

// The type's name and the lowest number 0 .. 999 that no listed device has;
// nil when all are taken or without memory.
char *DefaultNameLocked(TDeviceList &l, AVHWDeviceType type) {
  const char *type_name = av_hwdevice_get_type_name(type);
  if (!type_name) return nullptr;
  try {
    std::string name;
    for (int index = 0; index < 1000; index++) {
      name = type_name + std::to_string(index);
      if (!FindLocked(l, name.c_str())) return av_strdup(name.c_str());
    }
  } catch (const std::bad_alloc &) {
  }
  return nullptr;
}

// Lists a new device. On success the record owns name and device_ref and
// dev_out (when given) holds a reference; on failure nothing is taken.
int AddLocked(TDeviceList &l, char *name, AVHWDeviceType type, AVBufferRef *device_ref,
              PHWDevice *dev_out) {
  auto *e = static_cast<TDeviceEntry *>(av_mallocz(sizeof(TDeviceEntry)));
  if (!e) return AVERROR(ENOMEM);
  try {
    l.items.push_back(e);
  } catch (const std::bad_alloc &) {
    av_free(e);
    return AVERROR(ENOMEM);
  }
  e->dev.name = name;
  e->dev.type_ = type;
  e->dev.device_ref = device_ref;
  e->refs = 1;
  if (dev_out) *dev_out = HoldLocked(e);
  return 0;
}

int CreateDevice(const THWDeviceFactory &f, AVBufferRef **ref, AVHWDeviceType type,
                 const char *device, AVDictionary *opts) {
  return f.create ? f.create(ref, type, device, opts, 0)
                  : av_hwdevice_ctx_create(ref, type, device, opts, 0);
}

int CreateDerived(const THWDeviceFactory &f, AVBufferRef **ref, AVHWDeviceType type,
                  AVBufferRef *src_ref) {
  return f.create_derived ? f.create_derived(ref, type, src_ref, 0)
                          : av_hwdevice_ctx_create_derived(ref, type, src_ref, 0);
}

THWDeviceFactory Factory(TDeviceList &l) {
  std::lock_guard<std::mutex> guard(l.lock);
  return l.factory;
}

}  // namespace

PHWDevice hw_device_get_by_type(AVHWDeviceType type) {
  TDeviceList &l = List();
  std::lock_guard<std::mutex> guard(l.lock);
  TDeviceEntry *found = nullptr;
  for (TDeviceEntry *e : l.items) {
    if (e->dev.type_ == type) {
      if (found) return nullptr;
      found = e;
    }
  }
  return HoldLocked(found);
}

PHWDevice hw_device_get_by_name(const char *name) {
  TDeviceList &l = List();
  std::lock_guard<std::mutex> guard(l.lock);
  return HoldLocked(FindLocked(l, name));
}

// Creation runs without the lock (it is slow and logs); a name is checked when
// the argument is read and again when the new device is listed, so that two
// threads cannot list the same name.
int hw_device_init_from_string(const char *arg, PHWDevice *dev_out) {
  TDeviceList &l = List();
  const THWDeviceFactory factory = Factory(l);
  AVDictionary *options = nullptr;
  char *type_name = nullptr, *name = nullptr, *device = nullptr;
  AVBufferRef *device_ref = nullptr, *src_ref = nullptr;
  AVHWDeviceType type;
  bool auto_name = false, exists = false, src_found = false;
  const char *errmsg = nullptr;
  const char *p, *q;
  size_t k;
  int err;

  k = std::strcspn(arg, ":=@,");
  p = arg + k;

  type_name = av_strndup(arg, k);
  if (!type_name) {
    err = AVERROR(ENOMEM);
    goto fail;
  }
  type = av_hwdevice_find_type_by_name(type_name);
  if (type == AV_HWDEVICE_TYPE_NONE) {
    errmsg = "unknown device type";
    goto invalid;
  }

  if (*p == '=') {
    k = std::strcspn(p + 1, ":@");
    name = av_strndup(p + 1, k);
    if (!name) {
      err = AVERROR(ENOMEM);
      goto fail;
    }
    {
      std::lock_guard<std::mutex> guard(l.lock);
      exists = FindLocked(l, name) != nullptr;
    }
    if (exists) {
      errmsg = "named device already exists";
      goto invalid;
    }
    p += 1 + k;
  } else {
    auto_name = true;
    {
      std::lock_guard<std::mutex> guard(l.lock);
      name = DefaultNameLocked(l, type);
    }
    if (!name) {
      err = AVERROR(ENOMEM);
      goto fail;
    }
  }

  if (!*p) {
    // A new device with neither device string nor options.
    err = CreateDevice(factory, &device_ref, type, nullptr, nullptr);
  } else if (*p == ':') {
    // A device string, and options after a ','.
    ++p;
    q = std::strchr(p, ',');
    if (q) {
      if (q - p > 0) {
        device = av_strndup(p, q - p);
        if (!device) {
          err = AVERROR(ENOMEM);
          goto fail;
        }
      }
      if (av_dict_parse_string(&options, q + 1, "=", ",", 0) < 0) {
        errmsg = "failed to parse options";
        goto invalid;
      }
    }
    err = CreateDevice(factory, &device_ref, type, q ? device : p[0] ? p : nullptr, options);
  } else if (*p == '@') {
    // Derived from a listed device; its context is held for the derivation.
    {
      std::lock_guard<std::mutex> guard(l.lock);
      TDeviceEntry *src = FindLocked(l, p + 1);
      src_found = src != nullptr;
      if (src) src_ref = av_buffer_ref(src->dev.device_ref);
    }
    if (!src_found) {
      errmsg = "invalid source device name";
      goto invalid;
    }
    if (!src_ref) {
      err = AVERROR(ENOMEM);
      goto fail;
    }
    err = CreateDerived(factory, &device_ref, type, src_ref);
  } else if (*p == ',') {
    // Options only.
    if (av_dict_parse_string(&options, p + 1, "=", ",", 0) < 0) {
      errmsg = "failed to parse options";
      goto invalid;
    }
    err = CreateDevice(factory, &device_ref, type, nullptr, options);
  } else {
    errmsg = "parse error";
    goto invalid;
  }
  if (err < 0) goto fail;

  {
    std::lock_guard<std::mutex> guard(l.lock);
    if (FindLocked(l, name)) {
      // Another thread listed this name while the device was created.
      if (auto_name) {
        av_freep(&name);
        name = DefaultNameLocked(l, type);
        err = name ? 0 : AVERROR(ENOMEM);
      } else {
        exists = true;
      }
    }
    if (!exists && err == 0) {
      err = AddLocked(l, name, type, device_ref, dev_out);
      if (err == 0) {
        name = nullptr;
        device_ref = nullptr;
      }
    }
  }
  if (exists) {
    errmsg = "named device already exists";
    goto invalid;
  }
  if (err < 0) goto fail;

done:
  av_freep(&type_name);
  av_freep(&name);
  av_freep(&device);
  av_dict_free(&options);
  av_buffer_unref(&src_ref);
  av_buffer_unref(&device_ref);
  return err;
invalid:
  av_log(nullptr, AV_LOG_ERROR, "Invalid device specification \"%s\": %s\n", arg, errmsg);
  err = AVERROR(EINVAL);
  goto done;
fail:
  av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", err);
  goto done;
}

int hw_device_init_from_type(AVHWDeviceType type, const char *device, PHWDevice *dev_out) {
  TDeviceList &l = List();
  const THWDeviceFactory factory = Factory(l);
  AVBufferRef *device_ref = nullptr;
  char *name;
  int err;

  {
    std::lock_guard<std::mutex> guard(l.lock);
    name = DefaultNameLocked(l, type);
  }
  if (!name) return AVERROR(ENOMEM);

  err = CreateDevice(factory, &device_ref, type, device, nullptr);
  if (err < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", err);
  } else {
    std::lock_guard<std::mutex> guard(l.lock);
    if (FindLocked(l, name)) {
      // Another thread took this name while the device was created.
      av_freep(&name);
      name = DefaultNameLocked(l, type);
    }
    err = name ? AddLocked(l, name, type, device_ref, dev_out) : AVERROR(ENOMEM);
    if (err == 0) {
      name = nullptr;
      device_ref = nullptr;
    }
  }
  av_freep(&name);
  av_buffer_unref(&device_ref);
  return err;
}

void hw_device_free_all() {
  TDeviceList &l = List();
  std::vector<TDeviceEntry *> dead;
  {
    std::lock_guard<std::mutex> guard(l.lock);
    dead.swap(l.items);
    // Keep only the records whose last reference was the list's.
    size_t n = 0;
    for (TDeviceEntry *e : dead)
      if (--e->refs == 0) dead[n++] = e;
    dead.resize(n);
  }
  for (TDeviceEntry *e : dead) FreeEntry(e);
}

void hw_device_unref(PHWDevice *dev) {
  if (!dev || !*dev) return;
  TDeviceEntry *e = EntryOf(*dev);
  *dev = nullptr;
  bool last;
  {
    std::lock_guard<std::mutex> guard(List().lock);
    last = --e->refs == 0;
  }
  if (last) FreeEntry(e);
}

AVBufferRef *hw_device_for_filter(PHWDevice filter_hw_device) {
  // The caller's reference keeps the given record alive.
  if (filter_hw_device) return av_buffer_ref(filter_hw_device->device_ref);

  TDeviceList &l = List();
  PHWDevice dev;
  int count;
  {
    std::lock_guard<std::mutex> guard(l.lock);
    count = static_cast<int>(l.items.size());
    if (count == 0) return nullptr;
    dev = HoldLocked(l.items.back());
  }
  if (count > 1) {
    av_log(nullptr, AV_LOG_WARNING,
           "There are %d hardware devices. device %s of type %s is picked for filters by "
           "default. Set hardware device explicitly with the filter_hw_device option if device "
           "%s is not usable for filters.\n",
           count, dev->name, av_hwdevice_get_type_name(dev->type_), dev->name);
  }
  AVBufferRef *ref = av_buffer_ref(dev->device_ref);
  hw_device_unref(&dev);
  return ref;
}

THWDeviceFactory hw_device_set_factory(const THWDeviceFactory &factory) {
  TDeviceList &l = List();
  std::lock_guard<std::mutex> guard(l.lock);
  THWDeviceFactory old = l.factory;
  l.factory = factory;
  return old;
}

}  // namespace FFmpegHW
}  // namespace quillon
