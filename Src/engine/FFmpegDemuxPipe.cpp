// Pipe and FIFO inputs, read through an I/O context of the engine's own.
//
// FFmpeg's file and pipe protocols call read() on the descriptor, and open()
// on a FIFO, with nothing in between that returns to the interrupt callback:
// a writer that stops writing (or never comes) would hold the parsing thread
// or the demuxer thread for good, past the read time-out and past a stop.
// Here such an input is opened without waiting, and every read waits for
// data in poll() with the task's read deadline as its time-out and the
// task's wake-up signal (set by a stop) beside the descriptor; each wake
// goes back to the interrupt callback, which decides and logs as it does for
// any other input. Regular files, devices and every other protocol keep
// FFmpeg's own I/O.
//
// Threads: opened and closed on the parsing thread (close: the task's
// clean-up), read on the parsing thread while probing and then on the
// input's demuxer thread. The task outlives every read.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFmpegDemux.h"
#include "PipeRead.h"

namespace quillon {
inline namespace FFmpegDemux {

namespace {

constexpr int kPipeBufferSize = 32768;  // the size FFmpeg's own I/O contexts read with

struct TPipeInput {
  TPipeReader reader;
  TCustomFFmpeg *task = nullptr;
};

// Milliseconds until the read interrupt callback would call the task's read
// clock run out; -1 when it never does (not armed, or no time-out).
int read_wait_ms(const TCustomFFmpeg *task) {
  const int64_t last = task->FLastRead.load();
  const int timeout = task->FReadTimeout.load();
  if (last == INT64_MAX || timeout < 1) return -1;
  const int64_t left = last + int64_t{timeout} * 1000 - av_gettime_relative();
  if (left < 0) return 0;
  // One more millisecond, so that the callback finds the time-out passed.
  return static_cast<int>(std::min<int64_t>(left / 1000 + 1, INT_MAX));
}

int pipe_read(void *opaque, uint8_t *buf, int size) noexcept {
  auto *in = static_cast<TPipeInput *>(opaque);
  TCustomFFmpeg *task = in->task;
  const AVIOInterruptCB &cb = task->FReadCallback;
  for (;;) {
    // As FFmpeg's own I/O does before every transfer.
    if (cb.callback(cb.opaque)) return AVERROR_EXIT;
    const int n = in->reader.Read(buf, size, read_wait_ms(task), task->FReadWake);
    if (n > 0) return n;
    if (n == 0) return AVERROR_EOF;
    if (n != -EAGAIN) return AVERROR(-n);
  }
}

// Options that FFmpeg's own file or pipe protocol (or its protocol lists)
// would take; an input given any of them is left to that protocol.
bool names_protocol_options(AVDictionary *opts) {
  static const char *const kKeys[] = {"blocksize", "follow",    "seekable",           "truncate",
                                      "fd",        "rw_timeout", "protocol_whitelist", "protocol_blacklist"};
  for (const char *key : kKeys)
    if (av_dict_get(opts, key, nullptr, AV_DICT_MATCH_CASE)) return true;
  return false;
}

// The protocol name FFmpeg would pick for url (a scheme before ':', else
// "file"), and in *rest what follows its ':' (the whole url for "file").
std::string url_protocol(const char *url, const char **rest) {
  static const char kSchemeChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
  const size_t len = std::strspn(url, kSchemeChars);
  if (len == 0 || url[len] != ':') {
    *rest = url;
    return "file";
  }
  *rest = url + len + 1;
  return std::string(url, len);
}

// The descriptor of "pipe:" (standard input) or "pipe:<number>"; -1 for a
// malformed number, which FFmpeg's protocol refuses itself.
int pipe_descriptor(const char *rest) {
  if (!*rest) return 0;
  char *end = nullptr;
  errno = 0;
  const long fd = std::strtol(rest, &end, 10);
  if (*end || errno || fd < 0 || fd > INT_MAX) return -1;
  return static_cast<int>(fd);
}

}  // namespace

int pipe_io_open(TCustomFFmpeg *Self, const char *filename, const AVInputFormat *fmt, AVDictionary *opts,
                 AVIOContext **pb) {
  *pb = nullptr;
  if (fmt && (fmt->flags & AVFMT_NOFILE)) return 0;
  if (names_protocol_options(opts)) return 0;

  const char *rest;
  const std::string protocol = url_protocol(filename, &rest);
  int fd = -1;
  if (protocol == "pipe") {
    fd = pipe_descriptor(rest);
    if (fd < 0) return 0;
  } else if (protocol != "file" || !PathIsFifo(rest)) {
    return 0;
  }

  auto *in = new (std::nothrow) TPipeInput;
  if (!in) return AVERROR(ENOMEM);
  in->task = Self;
  const int err = fd >= 0 ? in->reader.OpenDescriptor(fd) : in->reader.OpenFifo(rest);
  if (err < 0) {
    delete in;
    return AVERROR(-err);
  }
  auto *buffer = static_cast<unsigned char *>(av_malloc(kPipeBufferSize));
  AVIOContext *ctx = buffer ? avio_alloc_context(buffer, kPipeBufferSize, 0, in, pipe_read, nullptr, nullptr) : nullptr;
  if (!ctx) {
    av_free(buffer);
    delete in;
    return AVERROR(ENOMEM);
  }
  *pb = ctx;
  return 0;
}

void pipe_io_close(AVIOContext **pb) {
  if (!*pb) return;
  delete static_cast<TPipeInput *>((*pb)->opaque);
  // Probing may have replaced the buffer; the context holds the current one.
  av_freep(&(*pb)->buffer);
  avio_context_free(pb);
}

}  // namespace FFmpegDemux
}  // namespace quillon
