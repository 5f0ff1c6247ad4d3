// Entry points of avfilter, bound by name when the loader loads the library.
// Each is a variable named like the C function, nil while avfilter is not bound.
// To bind another function, add it to the list below (alphabetical order).
#pragma once

#include <string>

#include "AVHeaders.h"
#include "StubSupport.h"

#define QUILLON_AVFILTER_ENTRY_POINTS(X) \
  X(av_buffersink_get_ch_layout) \
  X(av_buffersink_get_channels) \
  X(av_buffersink_get_color_range) \
  X(av_buffersink_get_colorspace) \
  X(av_buffersink_get_format) \
  X(av_buffersink_get_frame) \
  X(av_buffersink_get_frame_flags) \
  X(av_buffersink_get_frame_rate) \
  X(av_buffersink_get_h) \
  X(av_buffersink_get_hw_frames_ctx) \
  X(av_buffersink_get_sample_aspect_ratio) \
  X(av_buffersink_get_sample_rate) \
  X(av_buffersink_get_time_base) \
  X(av_buffersink_get_type) \
  X(av_buffersink_get_w) \
  X(av_buffersink_set_frame_size) \
  X(av_buffersrc_add_frame) \
  X(av_buffersrc_add_frame_flags) \
  X(av_buffersrc_close) \
  X(av_buffersrc_get_nb_failed_requests) \
  X(av_buffersrc_get_status) \
  X(av_buffersrc_parameters_alloc) \
  X(av_buffersrc_parameters_set) \
  X(av_buffersrc_write_frame) \
  X(av_filter_iterate) \
  X(avfilter_configuration) \
  X(avfilter_filter_pad_count) \
  X(avfilter_get_by_name) \
  X(avfilter_get_class) \
  X(avfilter_graph_alloc) \
  X(avfilter_graph_alloc_filter) \
  X(avfilter_graph_config) \
  X(avfilter_graph_create_filter) \
  X(avfilter_graph_dump) \
  X(avfilter_graph_free) \
  X(avfilter_graph_get_filter) \
  X(avfilter_graph_parse2) \
  X(avfilter_graph_parse_ptr) \
  X(avfilter_graph_queue_command) \
  X(avfilter_graph_request_oldest) \
  X(avfilter_graph_segment_apply) \
  X(avfilter_graph_segment_create_filters) \
  X(avfilter_graph_segment_free) \
  X(avfilter_graph_segment_parse) \
  X(avfilter_graph_send_command) \
  X(avfilter_graph_set_auto_convert) \
  X(avfilter_init_str) \
  X(avfilter_inout_alloc) \
  X(avfilter_inout_free) \
  X(avfilter_license) \
  X(avfilter_link) \
  X(avfilter_pad_get_name) \
  X(avfilter_pad_get_type) \
  X(avfilter_version)

namespace quillon {
inline namespace AVFilterStubs {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
QUILLON_AVFILTER_ENTRY_POINTS(QUILLON_DECLARE_ENTRY_POINT)
#pragma GCC diagnostic pop

void AVFilterFixupStubs(const std::string &LibName, HMODULE Handle);
void AVFilterUnfixStubs();

}  // namespace AVFilterStubs
}  // namespace quillon
