#include "FFmpegHeader.h"

#include "AVCodecStubs.h"
#include "AVUtilStubs.h"

namespace quillon {
inline namespace FFmpegHeader {

void pkt_move(void *dst, void *src) { av_packet_move_ref(static_cast<AVPacket *>(dst), static_cast<AVPacket *>(src)); }

void frame_move(void *dst, void *src) { av_frame_move_ref(static_cast<AVFrame *>(dst), static_cast<AVFrame *>(src)); }

}  // namespace FFmpegHeader
}  // namespace quillon
