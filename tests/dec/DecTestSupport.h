// What the decoder tests share: FFmpeg's log lines as the decoder's
// contexts name them, and a logging context standing for the input stream a
// decoder belongs to.
#pragma once

#include <string>

#include "AVLogCapture.h"
#include "AVUtilStubs.h"
#include "FFUtils.h"

namespace quillon {
namespace dectest {

// FFmpeg's log lines while it lives, each as "[item] text" (item: the
// context's item name, then its parent's after a '<').
class Lines : public qtest::AVLogCapture {
 public:
  std::string All() const { return Tagged(true); }
  bool Has(const std::string &s) const { return All().find(s) != std::string::npos; }
};

// A logging context standing for the input stream a decoder belongs to.
inline const char *ParentName(void *) { return "vist#0:0/h264"; }
inline const AVClass kParentClass = {.class_name = "parent", .item_name = ParentName, .version = LIBAVUTIL_VERSION_INT};
struct Parent {
  const AVClass *cls = &kParentClass;
};

}  // namespace dectest
}  // namespace quillon
