// Entry points of avcodec, bound by name when the loader loads the library.
// Each is a variable named like the C function, nil while avcodec is not bound.
// To bind another function, add it to the list below (alphabetical order).
#pragma once

#include <string>

#include "AVHeaders.h"
#include "StubSupport.h"

// The argument X is itself a macro that takes one name, and the list applies it to each entry, so
// declaring, binding and clearing work from the same names. With QUILLON_CLEAR, for example,
// X(av_bsf_flush) becomes "av_bsf_flush = nullptr;". Nothing but spaces separates the entries, so
// the macro passed in must supply its own semicolon.
#define QUILLON_AVCODEC_ENTRY_POINTS(X) \
  X(av_bsf_flush) \
  X(av_bsf_free) \
  X(av_bsf_get_by_name) \
  X(av_bsf_get_class) \
  X(av_bsf_init) \
  X(av_bsf_iterate) \
  X(av_bsf_list_parse_str) \
  X(av_bsf_receive_packet) \
  X(av_bsf_send_packet) \
  X(av_codec_is_decoder) \
  X(av_codec_is_encoder) \
  X(av_codec_iterate) \
  X(av_get_audio_frame_duration2) \
  X(av_get_exact_bits_per_sample) \
  X(av_get_profile_name) \
  X(av_grow_packet) \
  X(av_new_packet) \
  X(av_packet_alloc) \
  X(av_packet_clone) \
  X(av_packet_copy_props) \
  X(av_packet_free) \
  X(av_packet_from_data) \
  X(av_packet_get_side_data) \
  X(av_packet_make_writable) \
  X(av_packet_move_ref) \
  X(av_packet_new_side_data) \
  X(av_packet_ref) \
  X(av_packet_rescale_ts) \
  X(av_packet_side_data_get) \
  X(av_packet_side_data_new) \
  X(av_packet_unref) \
  X(av_parser_close) \
  X(av_parser_init) \
  X(av_parser_parse2) \
  X(av_shrink_packet) \
  X(avcodec_alloc_context3) \
  X(avcodec_close) \
  X(avcodec_configuration) \
  X(avcodec_decode_subtitle2) \
  X(avcodec_default_get_buffer2) \
  X(avcodec_descriptor_get) \
  X(avcodec_descriptor_get_by_name) \
  X(avcodec_descriptor_next) \
  X(avcodec_encode_subtitle) \
  X(avcodec_find_best_pix_fmt_of_list) \
  X(avcodec_find_decoder) \
  X(avcodec_find_decoder_by_name) \
  X(avcodec_find_encoder) \
  X(avcodec_find_encoder_by_name) \
  X(avcodec_flush_buffers) \
  X(avcodec_free_context) \
  X(avcodec_get_class) \
  X(avcodec_get_hw_config) \
  X(avcodec_get_name) \
  X(avcodec_get_supported_config) \
  X(avcodec_get_type) \
  X(avcodec_license) \
  X(avcodec_open2) \
  X(avcodec_parameters_alloc) \
  X(avcodec_parameters_copy) \
  X(avcodec_parameters_free) \
  X(avcodec_parameters_from_context) \
  X(avcodec_parameters_to_context) \
  X(avcodec_profile_name) \
  X(avcodec_receive_frame) \
  X(avcodec_receive_packet) \
  X(avcodec_send_frame) \
  X(avcodec_send_packet) \
  X(avcodec_version) \
  X(avsubtitle_free)

namespace quillon {
// Being inline, this namespace makes the variables visible directly in quillon, where an
// unqualified call finds them before the global C function of the same name.
inline namespace AVCodecStubs {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The deprecation warning is silenced around this expansion because the list names functions that
// FFmpeg marks deprecated, such as avcodec_close.
QUILLON_AVCODEC_ENTRY_POINTS(QUILLON_DECLARE_ENTRY_POINT)
#pragma GCC diagnostic pop

void AVCodecFixupStubs(const std::string &LibName, HMODULE Handle);
// Callers must have finished with avcodec before this runs, since a call through a cleared
// variable is a call through a null pointer.
void AVCodecUnfixStubs();

}  // namespace AVCodecStubs
}  // namespace quillon
