// What the decoder tests share: FFmpeg's log lines as the decoder's
// contexts name them, and a logging context standing for the input stream a
// decoder belongs to.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "AVUtilStubs.h"
#include "FFUtils.h"

namespace quillon {
namespace dectest {

// FFmpeg's log lines while it lives, each as "[item] text" (item: the
// context's item name, then its parent's after a '<').
class Lines {
 public:
  Lines() {
    std::lock_guard<std::mutex> g(Mutex());
    Text().clear();
    av_log_set_callback(Callback);
  }
  ~Lines() { av_log_set_callback(av_log_default_callback); }
  std::string All() const {
    std::lock_guard<std::mutex> g(Mutex());
    return Text();
  }
  bool Has(const std::string &s) const { return All().find(s) != std::string::npos; }

 private:
  static std::mutex &Mutex() {
    static std::mutex m;
    return m;
  }
  static std::string &Text() {
    static std::string t;
    return t;
  }
  static void Callback(void *ctx, int, const char *fmt, va_list vl) {
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, fmt, vl);
    std::string item;
    if (ctx && *static_cast<const AVClass **>(ctx)) {
      const AVClass *cls = *static_cast<const AVClass **>(ctx);
      item = cls->item_name ? cls->item_name(ctx) : "";
      if (cls->parent_log_context_offset) {
        void *parent = *reinterpret_cast<void **>(static_cast<uint8_t *>(ctx) + cls->parent_log_context_offset);
        if (parent && *static_cast<const AVClass **>(parent))
          item += std::string("<") + (*static_cast<const AVClass **>(parent))->item_name(parent);
      }
    }
    std::lock_guard<std::mutex> g(Mutex());
    Text() += "[" + item + "] " + buf;
  }
};

// A logging context standing for the input stream a decoder belongs to.
inline const char *ParentName(void *) { return "vist#0:0/h264"; }
inline const AVClass kParentClass = {.class_name = "parent", .item_name = ParentName, .version = LIBAVUTIL_VERSION_INT};
struct Parent {
  const AVClass *cls = &kParentClass;
};

}  // namespace dectest
}  // namespace quillon
