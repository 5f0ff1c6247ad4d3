// The transcoding engine's shared data model: the records that the engine's
// stages, the per-instance state and the hardware-device helpers share.
#pragma once

#include <cstdint>

#include "FFmpegHeaders.h"

namespace quillon {
inline namespace FFmpegHeader {

// A time stamp with its time base.
struct TTimestamp {
  int64_t ts;
  AVRational tb;
};
using PTimestamp = TTimestamp *;

// The first negative of two results, else 0.
inline int err_merge(int err0, int err1) { return err0 < 0 ? err0 : err1 < 0 ? err1 : 0; }

// Object-move routines of packet and frame thread queues: the source is left
// blank.
void pkt_move(void *dst, void *src);
void frame_move(void *dst, void *src);

}  // namespace FFmpegHeader
}  // namespace quillon
