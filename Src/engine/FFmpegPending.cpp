// Temporary stand-ins for the engine routines whose modules are still to
// come, so that the engine builds and links while it grows. Each stand-in
// fails the way a missing feature should (AVERROR(ENOSYS)); a free routine
// does nothing, since nothing it would free can exist yet. Every module that
// lands deletes its own stand-ins from this file.
#include <climits>
#include <cstring>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFmpeg.h"
#include "FFmpegDemux.h"
#include "FFmpegEnc.h"
#include "FFmpegMuxInit.h"
#include "FFmpegSched.h"

namespace quillon {
inline namespace FFmpeg {

// Outputs.
int of_stream_init(POutputFile, POutputStream) { return AVERROR(ENOSYS); }
int of_write_trailer(POutputFile) { return AVERROR(ENOSYS); }
// What an output file's open may have made before its streams exist.
void of_free(POutputFile *pof) {
  Muxer *mux = *pof ? mux_from_of(*pof) : nullptr;
  if (!mux) return;
  sq_free(&mux->sq_mux);
  av_packet_free(&mux->sq_pkt);
  av_freep(&mux->sch_stream_idx);
  av_dict_free(&mux->opts);
  if (mux->fc && mux->fc->oformat && !(mux->fc->oformat->flags & AVFMT_NOFILE)) avio_closep(&mux->fc->pb);
  avformat_free_context(mux->fc);
  av_freep(&mux->streams);
  av_freep(pof);
}
int64_t of_filesize(POutputFile) { return AVERROR(ENOSYS); }
int print_sdp(TCustomFFmpeg *, const char *) { return AVERROR(ENOSYS); }
TCustomFFmpeg *ost_owner(POutputStream) { return nullptr; }

}  // namespace FFmpeg

// The muxer's task and its init callback.
inline namespace FFmpegMux {
int muxer_thread(void *) { return AVERROR(ENOSYS); }
int mux_check_init(void *) { return AVERROR(ENOSYS); }
}  // namespace FFmpegMux

// Output streams and the container's metadata. The metadata steps succeed
// when the command line asks nothing of them (the automatic copies and the
// automatic default dispositions are skipped), and refuse what was asked.
inline namespace FFmpegMuxInit {
int copy_meta(Muxer *, TOptionsContext *o) {
  return o->metadata_map.nb_opt || o->chapters_input_file != INT_MAX ? AVERROR(ENOSYS) : 0;
}
int of_add_groups(Muxer *, TOptionsContext *o) { return o->stream_groups.nb_opt ? AVERROR(ENOSYS) : 0; }
int of_add_programs(Muxer *, TOptionsContext *o) { return o->program_.nb_opt ? AVERROR(ENOSYS) : 0; }
int of_add_metadata(POutputFile, AVFormatContext *, TOptionsContext *o) {
  return o->metadata.nb_opt ? AVERROR(ENOSYS) : 0;
}
int set_dispositions(Muxer *, TOptionsContext *o) { return o->disposition.nb_opt ? AVERROR(ENOSYS) : 0; }
}  // namespace FFmpegMuxInit

// Hooks and previews: the converters do not exist yet; the bitmap side is
// 32 bits per pixel.
void TCustomFFmpeg::CreateConverters() {}
void TCustomFFmpeg::FreeConverters() {}
int TCustomFFmpeg::GetVideoHookBitsPixel() { return 32; }
void TCustomFFmpeg::SetVideoHookBitsPixel(int) {}
void TCustomFFmpeg::SetPreviewFlags(uint8_t AFlags) {
  std::lock_guard<TCriticalSection> lk(FLock);
  ApplyPreviewFlags(AFlags);
  FPreviewFlagsChanged = true;
}
void TCustomFFmpeg::ApplyPreviewFlags(uint8_t AFlags) { FPreviewFlags = AFlags; }
void TCustomFFmpeg::DoVideoHook(bool, TFormatConverter *, bool &ABitmapValid, int, int64_t, AVCodecContext *,
                                TAVPicture *) {
  ABitmapValid = false;
}
void TCustomFFmpeg::DoPreview(TAVPicture *, AVCodecContext *, int, int64_t, bool) {}
void TCustomFFmpeg::ResetPreviewState() {
  FPreviewState.LastTime = 0;
  FPreviewState.CurTime = 0;
}

// Progress reports.
void TCustomFFmpeg::print_report(bool, int64_t, int64_t, int64_t) {}
void TCustomFFmpeg::print_stream_maps() {}

// The encoder's hooks and previews.
inline namespace FFmpegEnc {
void video_frame_hooks(POutputStream, AVFrame *) {}
void audio_output_hook(POutputStream, AVFrame *) {}
}  // namespace FFmpegEnc

}  // namespace quillon
