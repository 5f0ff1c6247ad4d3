// A pool of up to 32 spare objects of one kind (FFmpeg packets or frames),
// so that the transcoder's stages reuse objects instead of allocating one per
// item. A pool has no lock: its owner serialises every call.
#pragma once

namespace quillon {
inline namespace ObjPool {

using TObjPoolCBAlloc = void *(*)();
using TObjPoolCBReset = void (*)(void *obj);
using TObjPoolCBFree = void (*)(void **obj);

constexpr int OBJPOOL_SIZE = 32;

struct TObjPool {
  void *pool[OBJPOOL_SIZE];
  int pool_count;
  TObjPoolCBAlloc alloc;
  TObjPoolCBReset reset;
  TObjPoolCBFree free;
};
using PObjPool = TObjPool *;

// A new empty pool with the three callbacks, or nullptr when memory runs out.
TObjPool *objpool_alloc(TObjPoolCBAlloc cb_alloc, TObjPoolCBReset cb_reset, TObjPoolCBFree cb_free);
TObjPool *objpool_alloc_packets();
TObjPool *objpool_alloc_frames();
// Frees every spare object, then the pool; *op becomes nullptr.
void objpool_free(TObjPool **op);
// The most recently pooled object, else a newly allocated one. 0, or
// AVERROR(ENOMEM) with *obj nullptr.
int objpool_get(TObjPool *op, void **obj);
// Blanks the object and keeps it when fewer than 32 are pooled, else frees
// it; *obj becomes nullptr. A nullptr object does nothing.
void objpool_release(TObjPool *op, void **obj);

}  // namespace ObjPool
}  // namespace quillon
