// Helpers of the tests that drive the engine's stages: a command line's
// inputs opened as the parse driver opens them, and a muxer that takes what
// reaches it. Header only: for programs that link the engine.
#pragma once

#include <string>
#include <vector>

#include "AVCodecStubs.h"
#include "CmdUtils.h"
#include "FFmpeg.h"
#include "FFmpegOpt.h"
#include "FFmpegSched.h"

namespace qtest {
namespace detail {

// An options context of a task, released however its scope is left.
struct TaskOptions : quillon::TOptionsContext {
  quillon::TCustomFFmpeg *owner;
  explicit TaskOptions(quillon::TCustomFFmpeg *ff) : TOptionsContext(), owner(ff) { init_options(ff, this); }
  ~TaskOptions() { uninit_options(owner, this); }
  quillon::TDefaultOptions *Head() {
    return reinterpret_cast<quillon::TDefaultOptions *>(static_cast<quillon::TOptionsContext *>(this));
  }
};

// A split command line, released however its scope is left.
struct TaskParseContext : quillon::TOptionParseContext {
  quillon::TCustomFFmpeg *owner;
  explicit TaskParseContext(quillon::TCustomFFmpeg *ff) : TOptionParseContext(), owner(ff) {}
  ~TaskParseContext() {
    TaskOptions rest(owner);
    uninit_parse_context(rest.Head(), this);
  }
};

}  // namespace detail

// Splits args as a command line of ff and opens every input group with
// ifile_open on ff's scheduler; the first failure is returned.
inline int OpenInputs(quillon::TCustomFFmpeg *ff, const std::vector<std::string> &args) {
  using namespace quillon;
  using detail::TaskOptions;
  using detail::TaskParseContext;
  std::vector<std::string> copy = args;
  std::vector<char *> argv;
  for (std::string &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  TaskParseContext octx(ff);
  // The opens are the task's I/O, as in ParseOptions.
  const TIOThreadScope io(*ff, true);
  int ret;
  {
    TaskOptions split(ff);
    ret = split_commandline(split.Head(), &octx, static_cast<int>(copy.size()), argv.data(), ff->FOptionDef, groups, 3);
  }
  if (ret < 0) return ret;
  TOptionGroupList *inputs = &octx.groups[GROUP_INFILE];
  for (int i = 0; i < inputs->nb_groups && ret >= 0; i++) {
    TaskOptions o(ff);
    o.g = &inputs->groups[i];
    ret = parse_optgroup(static_cast<TOptionsContext *>(&o), o.g, ff->FOptionDef);
    if (ret >= 0) ret = ifile_open(ff, &o, o.g->arg, ff->Fsch);
  }
  return ret;
}

// The body of a muxer task that drops every packet it receives until the
// scheduler ends its stream.
inline int DrainMux(quillon::Scheduler *sch) {
  AVPacket *pkt = quillon::av_packet_alloc();
  for (;;) {
    quillon::sch_mux_receive(sch, 0, pkt);
    if (pkt->stream_index < 0) break;
    quillon::av_packet_unref(pkt);
  }
  quillon::av_packet_free(&pkt);
  return 0;
}

}  // namespace qtest
