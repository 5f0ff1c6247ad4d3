// A capture of what reaches FFmpeg's log function, for tests that check the
// lines a user would see.
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "AVUtilStubs.h"

namespace qtest {

struct AVLogLine {
  int level;
  std::string item;    // the context's item name; empty without a context
  std::string parent;  // the item name of the context's parent, where its class names one
  std::string text;    // as formatted, line end included
};

// Takes every av_log call of the process while it lives; one capture at a
// time. FFmpeg must be loaded before one is made.
class AVLogCapture {
 public:
  static constexpr int kKeepLevel = INT_MIN;          // leave av_log's level alone
  static constexpr int kPreviousLevel = INT_MIN + 1;  // back to the level found

  struct Setup {
    int level = kKeepLevel;      // av_log's level while the capture lives
    int restore = AV_LOG_INFO;   // set when it ends, where level was set
    bool to_log_worker = false;  // hand av_log back to the log worker, where there is one
  };

  AVLogCapture() : AVLogCapture(Setup{}) {}
  explicit AVLogCapture(const Setup &setup);
  ~AVLogCapture();
  AVLogCapture(const AVLogCapture &) = delete;
  AVLogCapture &operator=(const AVLogCapture &) = delete;

  // Sets the level and the capture again (after something else took av_log).
  void Install();

  std::vector<AVLogLine> Lines() const;
  // The first line with exactly this text, or nil; valid until the next Find.
  const AVLogLine *Find(const std::string &text);
  // Whether a line at level has exactly this text.
  bool Has(int level, const std::string &text) const;
  // The texts, in order, as one string: all of them, or those at level.
  std::string All() const;
  std::string All(int level) const;
  // The texts at level, or those at level that begin with prefix.
  std::vector<std::string> Texts(int level) const;
  std::vector<std::string> Starting(int level, const std::string &prefix) const;
  // Each line as "[item] text", item followed by "<parent" where asked.
  std::string Tagged(bool parents = false) const;
  // Each line as "level [item] text", for failure messages.
  std::string Dump() const;

 private:
  Setup setup_;
  int found_level_;
  std::vector<AVLogLine> found_;
};

}  // namespace qtest
