/*
 * Keeps released objects on a fixed stack and hands the last one back first, so allocation happens
 * only when the stack is empty. Three callbacks set at creation do the type-specific work, and the
 * packet and frame pools differ only in these. An object goes from objpool_get to its user and
 * back through objpool_release, which resets it before it is stored or freed.
 */
#include "ObjPool.h"

#include <new>

#include "AVCodecStubs.h"
#include "AVUtilStubs.h"
#include "AVHeaders.h"

namespace quillon {
inline namespace ObjPool {

TObjPool *objpool_alloc(TObjPoolCBAlloc cb_alloc, TObjPoolCBReset cb_reset, TObjPoolCBFree cb_free) {
  TObjPool *op = new (std::nothrow) TObjPool{};
  if (!op)
    return nullptr;
  op->alloc = cb_alloc;
  op->reset = cb_reset;
  op->free = cb_free;
  return op;
}

void objpool_free(TObjPool **pop) {
  TObjPool *op = *pop;
  if (!op)
    return;
  for (int i = 0; i < op->pool_count; i++)
    op->free(&op->pool[i]);
  delete op;
  *pop = nullptr;
}

int objpool_get(TObjPool *op, void **obj) {
  if (op->pool_count) {
    *obj = op->pool[--op->pool_count];
    op->pool[op->pool_count] = nullptr;
  } else {
    *obj = op->alloc();
  }
  return *obj ? 0 : AVERROR(ENOMEM);
}

void objpool_release(TObjPool *op, void **obj) {
  if (!*obj)
    return;
  op->reset(*obj);
  if (op->pool_count < OBJPOOL_SIZE)
    op->pool[op->pool_count++] = *obj;
  else
    op->free(obj);
  *obj = nullptr;
}

namespace {

void *alloc_packet() { return av_packet_alloc(); }
void *alloc_frame() { return av_frame_alloc(); }

void reset_packet(void *obj) { av_packet_unref(static_cast<AVPacket *>(obj)); }
void reset_frame(void *obj) { av_frame_unref(static_cast<AVFrame *>(obj)); }

// The typed local copy exists because FFmpeg's free call needs the address of an AVPacket pointer;
// that call clears only the copy.
void free_packet(void **obj) {
  AVPacket *pkt = static_cast<AVPacket *>(*obj);
  av_packet_free(&pkt);
  *obj = nullptr;
}

void free_frame(void **obj) {
  AVFrame *frame = static_cast<AVFrame *>(*obj);
  av_frame_free(&frame);
  *obj = nullptr;
}

}  // namespace

TObjPool *objpool_alloc_packets() { return objpool_alloc(alloc_packet, reset_packet, free_packet); }
TObjPool *objpool_alloc_frames() { return objpool_alloc(alloc_frame, reset_frame, free_frame); }

}  // namespace ObjPool
}  // namespace quillon
