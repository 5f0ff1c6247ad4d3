/*
 * Gives the option tests a loaded FFmpeg, a record of both logs and a task that can be parsed into
 * or filled by hand. Logs points the log worker at a list shared by the whole process and captures
 * FFmpeg's own log beside it, so one Logs should live at a time. Task owns the engine object, its
 * scheduler, the option contexts and the hand-made inputs. Its destructor takes them down in
 * dependency order: contexts and inputs first, then the scheduler, then the task.
 */
#include "OptFixture.h"

#include <cstring>
#include <mutex>

#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFLoad.h"
#include "FFmpegLoad.h"
#include "FoundationEnvironment.h"
#include "TestSupport.h"

namespace quillon::qeopt {
namespace {

// The call is made for its effect while statics are initialised, before any test runs. The
// constant only gives it a place to stand.
const bool kFoundation = qtest::RegisterFoundationEnvironment();

// Guards g_worker, which the log handler fills and the tests read, possibly from different
// threads.
std::mutex g_lock;
std::vector<std::string> g_worker;

}  // namespace

void LoadFFmpeg() {
  // ASSERT_TRUE returns from this function only, so a caller carries on after a failed load.
  ASSERT_TRUE(qtest::LoadFFmpegOnce());
}

Logs::Logs() {
  LoadFFmpeg();
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_worker.clear();
  }
  // Tests read the lines right after the call that logs them, without waiting, so delivery must
  // neither be queued nor depend on a main thread's event loop.
  FFLogger->SetTriggerEventInMainThread(false);
  FFLogger->SetSynchronous(true);
  FFLogger->SetLogWithTime(false);
  FFLogger->SetLogWithThreadID(false);
  FFLogger->SetLogFlags(0);
  FFLogger->SetLogLevel(llDebug);
  FFLogger->SetOnLog([](TObject *, int, TLogLevel, const std::string &msg) {
    // Turns "\r\n" into "\n" and leaves a lone '\r' alone. Line ends inside the message stay,
    // which keeps a listing in one entry.
    std::string text;
    for (size_t i = 0; i < msg.size(); ++i)
      if (!(msg[i] == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n')) text += msg[i];
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Cuts bracketed prefixes: the search finds the last "] " that starts no later than position
    // 64. "[a] [b] text" has it at 6, so 8 characters go and "text" remains. Text that does not
    // begin with '[' is kept whole.
    size_t end = text.rfind("] ", 64);
    if (end != std::string::npos && text[0] == '[') text.erase(0, end + 2);
    std::lock_guard<std::mutex> guard(g_lock);
    g_worker.push_back(text);
  });
  // Captures at trace level so that nothing is lost here; AV() narrows the lines when they are
  // read.
  av_.emplace(qtest::AVLogCapture::Setup{.level = AV_LOG_TRACE});
}

Logs::~Logs() {
  // Must come before the handler is removed, or repeats still held back would have nowhere to go.
  FFLogger->FlushRepeats();
  FFLogger->SetOnLog(nullptr);
  FFLogger->SetLogLevel(llInfo);
  FFLogger->SetSynchronous(false);
  FFLogger->SetTriggerEventInMainThread(true);
}

void Logs::Reinstall() { av_->Install(); }

std::vector<std::string> Logs::AV(int max_level) const {
  std::vector<std::string> out;
  // FFmpeg's levels fall as urgency rises: a limit of AV_LOG_INFO (32) also lets errors (16)
  // through.
  for (const qtest::AVLogLine &l : av_->Lines())
    if (l.level <= max_level) out.push_back(l.text);
  return out;
}

std::vector<std::string> Logs::Worker() const {
  // Flushed before the lock is taken, because the handler takes the same lock when a held-back
  // line is delivered.
  FFLogger->FlushRepeats();
  std::lock_guard<std::mutex> guard(g_lock);
  return g_worker;
}

bool Logs::HasAV(const std::string &text, int max_level) const {
  // The whole line must be equal, including the line end that FFmpeg's lines keep.
  for (const std::string &t : AV(max_level))
    if (t == text) return true;
  return false;
}

bool Logs::HasWorker(const std::string &text) const {
  for (const std::string &t : Worker())
    if (t == text) return true;
  return false;
}

std::string Logs::Dump() const {
  std::string out = "FFmpeg log:\n";
  for (const std::string &t : AV(AV_LOG_DEBUG)) out += "  " + t + (t.empty() || t.back() != '\n' ? "\n" : "");
  out += "log worker:\n";
  for (const std::string &t : Worker()) out += "  " + t + "\n";
  return out;
}

void TTestFFmpeg::SetVideoHookBitsPixel(int Value) {
  // Thrown before the assignment, so a refused value leaves FBits as it was.
  if (Value != 8 && Value != 15 && Value != 16 && Value != 24 && Value != 32)
    throw Exception(Format("Invalid BitsPixel %d", Value));
  FBits = Value;
}

Task::Task() {
  LoadFFmpeg();
  task = std::make_unique<TTestFFmpeg>();
  sch = sch_alloc(task.get());
}

Task::~Task() {
  // Done first, since uninit_options still needs the task.
  for (auto &o : contexts_) uninit_options(task.get(), o.get());
  // Inputs made by AddInput are the test's: taken off before the task cleans
  // up (inputs that a parse opened are the task's own).
  if (!inputs_.empty()) {
    av_freep(&task->Finput_files);
    task->Fnb_input_files = 0;
  }
  for (TInputFile *f : inputs_) {
    // The stream records only point at the streams and parameters of ctx, so they are freed singly
    // and avformat_close_input releases the rest.
    for (int i = 0; i < f->nb_streams; i++) av_free(f->streams[i]);
    av_free(f->streams);
    avformat_close_input(&f->ctx);
    av_free(f);
  }
  sch_free(&sch);
  task.reset();
}

int Task::Parse(std::initializer_list<std::string> args) { return Parse(std::vector<std::string>(args)); }

int Task::Parse(const std::vector<std::string> &args) {
  // The parser takes writable strings, so it gets copies. The list has no program name in front,
  // and ends in a null pointer that the count leaves out.
  std::vector<std::string> copy = args;
  std::vector<char *> argv;
  for (std::string &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ffmpeg_parse_options(task.get(), static_cast<int>(copy.size()), argv.data(), sch);
}

TOptionsContext *Task::Context() {
  // Held by pointer, so a context handed out earlier keeps its address when the vector grows.
  contexts_.push_back(std::make_unique<TOptionsContext>());
  init_options(task.get(), contexts_.back().get());
  return contexts_.back().get();
}

TInputFile *Task::AddInput(const std::string &path, std::vector<int> discard_all) {
  AVFormatContext *ctx = nullptr;
  // Not an ASSERT, because the function returns a value; a failed open gives null instead.
  EXPECT_EQ(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), 0) << path;
  if (!ctx) return nullptr;
  EXPECT_GE(avformat_find_stream_info(ctx, nullptr), 0);
  auto *f = static_cast<TInputFile *>(av_mallocz(sizeof(TInputFile)));
  f->ctx = ctx;
  f->index = static_cast<int>(inputs_.size());
  f->input_sync_ref = -1;
  f->start_time = AV_NOPTS_VALUE;
  f->start_time_effective = AV_NOPTS_VALUE;
  f->nb_streams = static_cast<int>(ctx->nb_streams);
  f->streams = static_cast<PInputStream *>(av_calloc(ctx->nb_streams + 1, sizeof(PInputStream)));
  for (unsigned i = 0; i < ctx->nb_streams; i++) {
    auto *ist = static_cast<TInputStream *>(av_mallocz(sizeof(TInputStream)));
    ist->file_ = f;
    ist->index = static_cast<int>(i);
    ist->st = ctx->streams[i];
    ist->par = ctx->streams[i]->codecpar;
    for (int d : discard_all)
      if (d == static_cast<int>(i)) ist->user_set_discard = AVDISCARD_ALL;
    f->streams[i] = ist;
  }
  inputs_.push_back(f);
  // The array is rebuilt from inputs_ at each call, so a task whose inputs came from a parse must
  // not be given more here.
  av_freep(&task->Finput_files);
  task->Finput_files = static_cast<PInputFile *>(av_calloc(inputs_.size(), sizeof(PInputFile)));
  for (size_t i = 0; i < inputs_.size(); i++) task->Finput_files[i] = inputs_[i];
  task->Fnb_input_files = static_cast<int>(inputs_.size());
  return f;
}

POutputStream Ost(Task &t, int file, int stream) {
  if (file >= t.task->Fnb_output_files) return nullptr;
  POutputFile of = t.task->Foutput_files[file];
  return stream < of->nb_streams ? of->streams[stream] : nullptr;
}

const TOptionDef *Row(const char *name) {
  // The table ends at the row whose name is null.
  for (const TOptionDef *po = ffmpeg_options(); po->name; po++)
    if (!std::strcmp(po->name, name)) return po;
  return nullptr;
}

}  // namespace quillon::qeopt
