/*
 * Gives the option tests a small table to parse and a record of what was logged. Global rows of
 * the table write into g, while offset rows write into the TestContext handed to the parser, so a
 * test starts with ResetGlobals and InitContext and ends with FreeContext. LogCapture swaps
 * FFmpeg's log callback for one that appends to a vector shared by the process, and its methods
 * read that same vector.
 */
#include "OptionsFixture.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFmpegLoad.h"
#include "Startup.h"
#include "TestSupport.h"

namespace quillon::qopt {

namespace {

std::mutex g_log_lock;
std::vector<LogLine> g_lines;

void CaptureCallback(void *ctx, int level, const char *fmt, va_list vl) {
  char buf[4096];
  va_list copy;
  // Formatting consumes a va_list, so the work is done on a copy and the caller's list stays
  // usable.
  va_copy(copy, vl);
  std::vsnprintf(buf, sizeof(buf), fmt, copy);
  va_end(copy);
  std::lock_guard<std::mutex> lock(g_log_lock);
  // The raw format is kept beside the finished text so that tests can check a message was passed
  // as an argument of "%s". Text beyond 4095 characters is cut by the buffer.
  g_lines.push_back({ctx, level, fmt, buf});
}

int HelpHandler(void *, const char *, const char *arg) {
  g.help_calls++;
  // "<nil>" marks a call without an argument, while the initial "<unset>" means the handler did
  // not run.
  g.help_arg = arg ? arg : "<nil>";
  return 0;
}

int FuncHandler(void *, const char *opt, const char *arg) {
  g.func_args.push_back(std::string(opt) + "=" + (arg ? arg : "<nil>"));
  return 0;
}

int FailHandler(void *, const char *, const char *) { return AVERROR(EINVAL); }

const char *const kCodecAlt[] = {"c", nullptr};

#define OFF(field) {.off = offsetof(TestContext, field)}

// Both "codec" and "c" write the same codec field, and "c" names "codec" as its canonical form.
// Addresses inside g can be used here before its definition because the header declares it. The
// row with a null name closes the table.
const TOptionDef kOptions[] = {
    {"h", OPT_TYPE_FUNC, OPT_EXIT, {.func_arg = HelpHandler}, "show help", "topic", {nullptr}},
    {"stats", OPT_TYPE_BOOL, 0, {.dst_ptr = &g.stats}, "print progress report", nullptr, {nullptr}},
    {"filter_complex", OPT_TYPE_STRING, 0, {.dst_ptr = &g.filter_complex}, "complex filtergraph",
     "graph_description", {nullptr}},
    {"func", OPT_TYPE_FUNC, OPT_FUNC_ARG, {.func_arg = FuncHandler}, "call a handler", "arg",
     {nullptr}},
    {"fail", OPT_TYPE_FUNC, OPT_FUNC_ARG, {.func_arg = FailHandler}, "fail", "arg", {nullptr}},
    {"n_int", OPT_TYPE_INT, OPT_OFFSET | OPT_INPUT | OPT_OUTPUT, OFF(n_int), "an integer", "n",
     {nullptr}},
    {"fs", OPT_TYPE_INT64, OPT_OFFSET | OPT_OUTPUT, OFF(fs), "set the limit file size in bytes",
     "limit_size", {nullptr}},
    {"t", OPT_TYPE_TIME, OPT_OFFSET | OPT_INPUT | OPT_OUTPUT, OFF(t), "stop transcoding after",
     "duration", {nullptr}},
    {"q", OPT_TYPE_FLOAT, OPT_OFFSET | OPT_OUTPUT, OFF(q), "a float", "q", {nullptr}},
    {"ratio", OPT_TYPE_DOUBLE, OPT_OFFSET | OPT_OUTPUT, OFF(ratio), "a double", "r", {nullptr}},
    {"title", OPT_TYPE_STRING, OPT_OFFSET | OPT_OUTPUT, OFF(title), "a text", "text", {nullptr}},
    {"itsonly", OPT_TYPE_INT, OPT_OFFSET | OPT_INPUT, OFF(itsonly), "input only", "n", {nullptr}},
    {"codec", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_INPUT | OPT_OUTPUT | OPT_HAS_ALT, OFF(codec),
     "select encoder/decoder", "codec", {.names_alt = kCodecAlt}},
    {"c", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON, OFF(codec),
     "select encoder/decoder", "codec", {.name_canon = "codec"}},
    {nullptr, OPT_TYPE_FUNC, 0, {nullptr}, nullptr, nullptr, {nullptr}},
};

// The position is the index into the parsed group lists: 0 for outputs, 1 for inputs, 2 for
// loopback decoders. Tests rely on this order.
const TOptionGroupDef kGroups[] = {
    {"output url", nullptr, OPT_OUTPUT},
    {"input url", "i", OPT_INPUT},
    {"loopback decoder", "dec", OPT_DECODER},
};

}  // namespace

Globals g;

const TOptionDef *TestOptions() { return kOptions; }
const TOptionGroupDef *TestGroups() { return kGroups; }

void InitContext(TestContext *o) {
  // Nothing is freed here, so a context that holds values must go through FreeContext first. The
  // class pointer is set afterwards because the memset clears the head too.
  std::memset(o, 0, sizeof(*o));
  o->head.av_class = get_options_context_class();
}

void FreeContext(TestContext *o) {
  // Both rows that fill codec are of string type, which is why u.str is the union member to
  // release. The strings go before the array that holds their pointers.
  for (int i = 0; i < o->codec.nb_opt; i++) {
    av_freep(&o->codec.opt[i].specifier);
    av_freep(&o->codec.opt[i].u.str);
  }
  av_freep(&o->codec.opt);
  av_freep(&o->title);
  uninit_opts(&o->head);
}

void ResetGlobals() {
  // Released before the assignment below, which would overwrite the only pointer to the string.
  if (g.filter_complex) av_freep(&g.filter_complex);
  g = Globals();
}

Argv::Argv(std::vector<std::string> args) : args_(std::move(args)) {
  // Pointers are taken once args_ is complete. Adding a string later could move the others and
  // leave ptrs_ dangling.
  for (auto &a : args_) ptrs_.push_back(a.data());
  ptrs_.push_back(nullptr);
}

LogCapture::LogCapture() {
  Clear();
  av_log_set_level(AV_LOG_TRACE);
  av_log_set_callback(CaptureCallback);
}

LogCapture::~LogCapture() {
  // The default callback returns before Clear, so later messages do not refill g_lines.
  av_log_set_callback(av_log_default_callback);
  av_log_set_level(AV_LOG_INFO);
  Clear();
}

const std::vector<LogLine> &LogCapture::Lines() const { return g_lines; }

std::vector<std::string> LogCapture::Texts(int max_level) const {
  std::vector<std::string> out;
  for (auto &l : g_lines)
    if (l.level <= max_level) out.push_back(l.text);
  return out;
}

bool LogCapture::Has(const std::string &text, int max_level) const {
  for (auto &l : g_lines)
    if (l.level <= max_level && l.text == text) return true;
  return false;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(g_log_lock);
  g_lines.clear();
}

void LoadFFmpeg() {
  // Each suite's SetUpTestSuite comes through here, and the static initializer keeps
  // StartFoundation to the first call.
  static const bool started = (StartFoundation(), true);  // once, before the libraries load
  (void)started;
  ASSERT_TRUE(qtest::LoadFFmpegOnce());
}

}  // namespace quillon::qopt
