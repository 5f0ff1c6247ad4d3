/*
 * Turns each av_log call into a record of level, context name, parent name and text, and answers
 * queries on the list of records. The callback and the list are process-wide, so a capture object
 * holds only its settings, the level it found and the last Find copy. Logging may come from any
 * thread, so one mutex guards the list. The constructor empties it before installing the callback,
 * and the destructor hands av_log back but leaves the lines until the next capture.
 */
#include "AVLogCapture.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "AVUtilStubs.h"
#include "FFLogWorker.h"

namespace qtest {

namespace {

std::mutex g_lock;
std::vector<AVLogLine> g_lines;

std::string ItemName(void *ctx) {
  // A logging context begins with a pointer to its AVClass, so ctx is read as a pointer to that
  // pointer.
  const AVClass *cls = ctx ? *static_cast<const AVClass **>(ctx) : nullptr;
  return cls && cls->item_name ? cls->item_name(ctx) : "";
}

void Capture(void *ctx, int level, const char *fmt, va_list vl) {
  // The caller is FFmpeg's C code, which an exception must not pass through.
  try {
    char buf[8192];
    // Cuts a message to 8191 characters.
    std::vsnprintf(buf, sizeof buf, fmt, vl);
    AVLogLine line{level, ItemName(ctx), "", buf};
    const AVClass *cls = ctx ? *static_cast<const AVClass **>(ctx) : nullptr;
    if (cls && cls->parent_log_context_offset) {
      // The offset counts bytes from the start of ctx to a field holding the parent's pointer; 0
      // means the class has none. A null parent gives an empty name.
      void *parent = *reinterpret_cast<void **>(static_cast<uint8_t *>(ctx) + cls->parent_log_context_offset);
      line.parent = ItemName(parent);
    }
    std::lock_guard<std::mutex> g(g_lock);
    g_lines.push_back(std::move(line));
  } catch (...) {
    // a line lost to a failed allocation: the test's checks will tell
  }
}

}  // namespace

// The level is read before Install changes it, so that kPreviousLevel can bring it back.
AVLogCapture::AVLogCapture(const Setup &setup) : setup_(setup), found_level_(quillon::av_log_get_level()) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_lines.clear();
  }
  Install();
}

AVLogCapture::~AVLogCapture() {
  if (setup_.to_log_worker && quillon::FFLogger)
    quillon::FFLogger->InstallAVLogCallback();
  else
    quillon::av_log_set_callback(quillon::av_log_default_callback);
  if (setup_.level != kKeepLevel)
    quillon::av_log_set_level(setup_.restore == kPreviousLevel ? found_level_ : setup_.restore);
}

void AVLogCapture::Install() {
  if (setup_.level != kKeepLevel) quillon::av_log_set_level(setup_.level);
  quillon::av_log_set_callback(Capture);
}

std::vector<AVLogLine> AVLogCapture::Lines() const {
  std::lock_guard<std::mutex> g(g_lock);
  return g_lines;
}

const AVLogLine *AVLogCapture::Find(const std::string &text) {
  // Searches a copy, so the returned pointer stays valid without the lock while logging goes on.
  found_ = Lines();
  for (const AVLogLine &l : found_)
    if (l.text == text) return &l;
  return nullptr;
}

bool AVLogCapture::Has(int level, const std::string &text) const {
  std::lock_guard<std::mutex> g(g_lock);
  for (const AVLogLine &l : g_lines)
    if (l.level == level && l.text == text) return true;
  return false;
}

std::string AVLogCapture::All() const {
  std::lock_guard<std::mutex> g(g_lock);
  std::string out;
  for (const AVLogLine &l : g_lines) out += l.text;
  return out;
}

std::string AVLogCapture::All(int level) const {
  std::lock_guard<std::mutex> g(g_lock);
  std::string out;
  for (const AVLogLine &l : g_lines)
    if (l.level == level) out += l.text;
  return out;
}

std::vector<std::string> AVLogCapture::Texts(int level) const {
  // An empty prefix matches every text, which leaves only the level to filter.
  return Starting(level, "");
}

std::vector<std::string> AVLogCapture::Starting(int level, const std::string &prefix) const {
  std::lock_guard<std::mutex> g(g_lock);
  std::vector<std::string> out;
  for (const AVLogLine &l : g_lines)
    if (l.level == level && l.text.compare(0, prefix.size(), prefix) == 0) out.push_back(l.text);
  return out;
}

std::string AVLogCapture::Tagged(bool parents) const {
  std::lock_guard<std::mutex> g(g_lock);
  std::string out;
  // With parents set, item "a" under parent "b" gives "[a<b] text"; a line without a parent stays
  // "[a] text".
  for (const AVLogLine &l : g_lines)
    out += "[" + l.item + (parents && !l.parent.empty() ? "<" + l.parent : "") + "] " + l.text;
  return out;
}

std::string AVLogCapture::Dump() const {
  std::lock_guard<std::mutex> g(g_lock);
  std::string out;
  for (const AVLogLine &l : g_lines) out += std::to_string(l.level) + " [" + l.item + "] " + l.text;
  return out;
}

}  // namespace qtest
