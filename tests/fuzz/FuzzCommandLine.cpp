// libFuzzer target: a command-line text is split into arguments the way a
// task's command line is, then into option groups, and every group is applied
// to an options context, as the engine's parse driver does. Nothing may
// crash, leak or read out of bounds.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFLoad.h"
#include "MyUtils.h"
#include "Startup.h"

namespace quillon {
namespace {

struct FuzzContext {
  TDefaultOptions head;
  int n;
  int64_t i64;
  int64_t t;
  float f;
  double d;
  char *s;
  TSpecifierOptList codec;
};

int g_flag;
char *g_text;

int Handler(void *, const char *, const char *) { return 0; }
int Failing(void *, const char *, const char *) { return AVERROR(EINVAL); }

#define OFF(field) {.off = offsetof(FuzzContext, field)}
const char *const kAlt[] = {"c", nullptr};
const TOptionDef kOptions[] = {
    {"h", OPT_TYPE_FUNC, OPT_EXIT, {.func_arg = Handler}, "help", "topic", {nullptr}},
    {"y", OPT_TYPE_BOOL, 0, {.dst_ptr = &g_flag}, "overwrite", nullptr, {nullptr}},
    {"filter_complex", OPT_TYPE_STRING, 0, {.dst_ptr = &g_text}, "graph", "graph", {nullptr}},
    {"func", OPT_TYPE_FUNC, OPT_FUNC_ARG, {.func_arg = Handler}, "func", "arg", {nullptr}},
    {"fail", OPT_TYPE_FUNC, OPT_FUNC_ARG, {.func_arg = Failing}, "fail", "arg", {nullptr}},
    {"n", OPT_TYPE_INT, OPT_OFFSET | OPT_INPUT | OPT_OUTPUT, OFF(n), "n", "n", {nullptr}},
    {"fs", OPT_TYPE_INT64, OPT_OFFSET | OPT_OUTPUT, OFF(i64), "fs", "n", {nullptr}},
    {"t", OPT_TYPE_TIME, OPT_OFFSET | OPT_INPUT | OPT_OUTPUT, OFF(t), "t", "d", {nullptr}},
    {"q", OPT_TYPE_FLOAT, OPT_OFFSET | OPT_OUTPUT, OFF(f), "q", "q", {nullptr}},
    {"r", OPT_TYPE_DOUBLE, OPT_OFFSET | OPT_INPUT, OFF(d), "r", "r", {nullptr}},
    {"title", OPT_TYPE_STRING, OPT_OFFSET | OPT_OUTPUT, OFF(s), "title", "t", {nullptr}},
    {"codec", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_INPUT | OPT_OUTPUT | OPT_HAS_ALT, OFF(codec),
     "codec", "codec", {.names_alt = kAlt}},
    {"c", OPT_TYPE_STRING, OPT_PERSTREAM | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON, OFF(codec),
     "codec", "codec", {.name_canon = "codec"}},
    {nullptr, OPT_TYPE_FUNC, 0, {nullptr}, nullptr, nullptr, {nullptr}},
};
const TOptionGroupDef kGroups[] = {
    {"output url", nullptr, OPT_OUTPUT},
    {"input url", "i", OPT_INPUT},
    {"loopback decoder", "dec", OPT_DECODER},
};

// Formats every line, so that a bad argument list shows, and drops it.
void SilentCallback(void *, int, const char *fmt, va_list vl) {
  char buf[1024];
  std::vsnprintf(buf, sizeof(buf), fmt, vl);
}

void FreeContext(FuzzContext *o) {
  for (int i = 0; i < o->codec.nb_opt; i++) {
    av_freep(&o->codec.opt[i].specifier);
    av_freep(&o->codec.opt[i].u.str);
  }
  av_freep(&o->codec.opt);
  av_freep(&o->s);
  uninit_opts(&o->head);
}

void ApplyGroup(const TOptionGroup *g) {
  FuzzContext o;
  std::memset(&o, 0, sizeof(o));
  o.head.av_class = get_options_context_class();
  parse_optgroup(&o, g, kOptions);
  FreeContext(&o);
}

int Parse(int argc, char **argv) {
  // A leading '/' loads an option's value from a file or URL; the fuzzer
  // must not touch files or the network.
  for (int i = 0; i < argc; i++)
    if (argv[i][0] == '/') argv[i][0] = '_';
  FuzzContext glob;
  std::memset(&glob, 0, sizeof(glob));
  glob.head.av_class = get_options_context_class();
  TOptionParseContext octx;
  if (split_commandline(&glob.head, &octx, argc, argv, kOptions, kGroups, 3) >= 0) {
    ApplyGroup(&octx.global_opts);
    for (int k = 0; k < octx.nb_groups; k++)
      for (int i = 0; i < octx.groups[k].nb_groups; i++) ApplyGroup(&octx.groups[k].groups[i]);
  }
  uninit_parse_context(&glob.head, &octx);
  FreeContext(&glob);
  av_freep(&g_text);
  return 0;
}

}  // namespace
}  // namespace quillon

using namespace quillon;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  StartFoundation();
  FFLoader->SetLibraryPath(QUILLON_FFMPEG_LIBDIR);
  if (!FFLoader->Load(CEncoderLibraries)) {
    std::fprintf(stderr, "cannot load FFmpeg: %s\n", FFLoader->LastErrMsg().c_str());
    std::abort();
  }
  quillon::av_log_set_callback(SilentCallback);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char **argv = nullptr;
  std::string line(reinterpret_cast<const char *>(data), size);
  try {
    parse_cmdline(line, argv, Parse);
  } catch (const Exception &) {
    // Only running out of memory raises; that is not what is fuzzed.
  }
  std::free(argv);
  return 0;
}
