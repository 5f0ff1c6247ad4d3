// Entry points of avformat, bound by name when the loader loads the library.
// Each is a variable named like the C function, nil while avformat is not bound.
// To bind another function, add it to the list below (alphabetical order).
#pragma once

#include <string>

#include "AVHeaders.h"
#include "StubSupport.h"

extern "C" {
// libavformat's internal export (libavformat/internal.h), used by in-process
// demuxers and muxers to set a stream's time base.
void avpriv_set_pts_info(AVStream *st, int pts_wrap_bits, unsigned int pts_num, unsigned int pts_den);

// The memory protocol of a patched libavformat hands its I/O to these
// callbacks; an ordinary libavformat lacks both entry points.
struct URLContext;
typedef int (*orvane_memory_open_cb)(struct URLContext *h, const char *url, int flags);
typedef int (*orvane_memory_read_cb)(struct URLContext *h, unsigned char *buf, int size);
typedef int (*orvane_memory_write_cb)(struct URLContext *h, const unsigned char *buf, int size);
typedef int64_t (*orvane_memory_seek_cb)(struct URLContext *h, int64_t pos, int whence);
typedef int (*orvane_memory_close_cb)(struct URLContext *h);
void orvane_set_memory_protocol_callback(orvane_memory_open_cb open, orvane_memory_read_cb read,
                                         orvane_memory_write_cb write, orvane_memory_seek_cb seek,
                                         orvane_memory_close_cb close);
void orvane_reset_memory_protocol_callback(void);

// The file, pipe and fd protocols of a patched libavformat wait on a peer in
// slices, asking the URL's interrupt callback between them. A URL opened
// without a callback asks the calling thread's fallback callbacks instead
// (read: opens for reading and reads; write: opens for writing and writes),
// which these set (copies, per thread; NULL or a NULL callback clears one).
void orvane_set_thread_interrupt_callbacks(const AVIOInterruptCB *read_cb, const AVIOInterruptCB *write_cb);
// 1 while the calling thread waits on a peer inside those protocols, with
// *since the av_gettime_relative() at which that wait began; 0 otherwise.
int orvane_thread_waiting_on_peer(int64_t *since);
}

#define QUILLON_AVFORMAT_ENTRY_POINTS(X) \
  X(av_codec_get_id) \
  X(av_codec_get_tag2) \
  X(av_demuxer_iterate) \
  X(av_disposition_to_string) \
  X(av_dump_format) \
  X(av_filename_number_test) \
  X(av_find_best_stream) \
  X(av_find_input_format) \
  X(av_find_program_from_stream) \
  X(av_get_frame_filename2) \
  X(av_guess_codec) \
  X(av_guess_format) \
  X(av_guess_frame_rate) \
  X(av_interleaved_write_frame) \
  X(av_muxer_iterate) \
  X(av_new_program) \
  X(av_pkt_dump_log2) \
  X(av_probe_input_buffer2) \
  X(av_program_add_stream_index) \
  X(av_read_frame) \
  X(av_sdp_create) \
  X(av_seek_frame) \
  X(av_stream_get_class) \
  X(av_stream_get_codec_timebase) \
  X(av_stream_get_parser) \
  X(av_write_frame) \
  X(av_write_trailer) \
  X(avformat_alloc_context) \
  X(avformat_alloc_output_context2) \
  X(avformat_close_input) \
  X(avformat_configuration) \
  X(avformat_find_stream_info) \
  X(avformat_free_context) \
  X(avformat_get_class) \
  X(avformat_index_get_entries_count) \
  X(avformat_index_get_entry) \
  X(avformat_init_output) \
  X(avformat_license) \
  X(avformat_match_stream_specifier) \
  X(avformat_network_deinit) \
  X(avformat_network_init) \
  X(avformat_new_stream) \
  X(avformat_open_input) \
  X(avformat_query_codec) \
  X(avformat_seek_file) \
  X(avformat_stream_group_add_stream) \
  X(avformat_stream_group_create) \
  X(avformat_transfer_internal_stream_timing_info) \
  X(avformat_version) \
  X(avformat_write_header) \
  X(avio_alloc_context) \
  X(avio_check) \
  X(avio_close) \
  X(avio_closep) \
  X(avio_context_free) \
  X(avio_enum_protocols) \
  X(avio_feof) \
  X(avio_find_protocol_name) \
  X(avio_flush) \
  X(avio_open) \
  X(avio_open2) \
  X(avio_printf) \
  X(avio_protocol_get_class) \
  X(avio_put_str) \
  X(avio_r8) \
  X(avio_read) \
  X(avio_read_to_bprint) \
  X(avio_seek) \
  X(avio_size) \
  X(avio_skip) \
  X(avio_w8) \
  X(avio_write) \
  X(avpriv_set_pts_info)

namespace quillon {
inline namespace AVFormatStubs {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
QUILLON_AVFORMAT_ENTRY_POINTS(QUILLON_DECLARE_ENTRY_POINT)
#pragma GCC diagnostic pop

// Bound when present, nil otherwise (alphabetical order).
#define QUILLON_AVFORMAT_OPTIONAL_ENTRY_POINTS(X) \
  X(orvane_reset_memory_protocol_callback) \
  X(orvane_set_memory_protocol_callback) \
  X(orvane_set_thread_interrupt_callbacks) \
  X(orvane_thread_waiting_on_peer)

QUILLON_AVFORMAT_OPTIONAL_ENTRY_POINTS(QUILLON_DECLARE_ENTRY_POINT)

void AVFormatFixupStubs(const std::string &LibName, HMODULE Handle);
void AVFormatUnfixStubs();

// Formats a printf-style text and writes its bytes (no terminating zero) to s
// with avio_write, which must be bound.
void avio_printf_velda(AVIOContext *s, const char *Fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace AVFormatStubs
}  // namespace quillon
