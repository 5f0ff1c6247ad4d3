// The engine's option table: its layout, the target of every row, the
// alternative names, the group definitions, and what rows store when a
// command line is applied (per task, per file, per stream).
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

#include "CmdUtils.h"
#include "FFmpegOpt.h"
#include "FFmpegUtil.h"
#include "OptCommon.h"
#include "OptFixture.h"

namespace quillon {
namespace {

using qeopt::Logs;
using qeopt::Row;
using qeopt::Task;

// Pins the order of the table: the common rows take indexes 0 to CCommonOptionCount - 1, the
// engine rows follow, and one row with a null name ends it. Other tests here walk the table by
// that end row and skip the common part by adding CCommonOptionCount, so a row put in the wrong
// block breaks them as well.
TEST(OptTable, Layout) {
  qeopt::LoadFFmpeg();
  const TOptionDef *t = ffmpeg_options();
  // n ends as the number of named rows, which is also the index of the end row. That is why the
  // last real row is t[n - 1] and the table size is n + 1.
  int n = 0;
  while (t[n].name) n++;
  EXPECT_EQ(n, CCommonOptionCount + CEngineOptionCount);
  EXPECT_EQ(n + 1, COptionTableSize);
  EXPECT_STREQ(t[0].name, "h");
  EXPECT_STREQ(t[CCommonOptionCount - 1].name, "sinks");
  EXPECT_STREQ(t[CCommonOptionCount].name, "f");
  EXPECT_STREQ(t[n - 1].name, "VideoHookBitsPixel");
  EXPECT_EQ(find_option(t, "VideoHookBitsPixel"), &t[n - 1]);
  // The name differs from a real row only by its last letter, so a lookup that matched on a prefix
  // would fail here. A miss is reported as a row whose name is null, not as a null pointer, so
  // callers must test the name.
  EXPECT_EQ(find_option(t, "VideoHookBitsPixels")->name, nullptr);
  // One table for every task, and it is the task's table.
  Task a, b;
  EXPECT_EQ(a.task->FOptionDef, t);
  EXPECT_EQ(b.task->FOptionDef, t);
}

// Splits the engine rows by the way they reach their target: an offset into TOptionsContext, a
// handler function, or a field of the task object. Each list is checked against the table, and the
// total is compared with CEngineOptionCount at the end. A new engine row therefore needs an entry
// in the list that fits it, or the total no longer agrees.
TEST(OptTable, EveryRowsTarget) {
  qeopt::LoadFFmpeg();
  struct Off {
    const char *name;
    size_t off;
  };
  // The expected values come from offsetof, so reordering the fields of TOptionsContext needs no
  // edit here. Two names may share one field, as c and codec do, or channel_layout and ch_layout;
  // each still counts as a row of its own.
  static const Off offsets[] = {
      {"f", offsetof(TOptionsContext, format)}, {"c", offsetof(TOptionsContext, codec_names)},
      {"codec", offsetof(TOptionsContext, codec_names)}, {"pre", offsetof(TOptionsContext, presets)},
      {"map_metadata", offsetof(TOptionsContext, metadata_map)},
      {"map_chapters", offsetof(TOptionsContext, chapters_input_file)},
      {"t", offsetof(TOptionsContext, recording_time)}, {"to", offsetof(TOptionsContext, stop_time)},
      {"fs", offsetof(TOptionsContext, limit_filesize)}, {"ss", offsetof(TOptionsContext, start_time)},
      {"sseof", offsetof(TOptionsContext, start_time_eof)},
      {"seek_timestamp", offsetof(TOptionsContext, seek_timestamp)},
      {"accurate_seek", offsetof(TOptionsContext, accurate_seek)},
      {"isync", offsetof(TOptionsContext, input_sync_ref)},
      {"itsoffset", offsetof(TOptionsContext, input_ts_offset)},
      {"itsscale", offsetof(TOptionsContext, ts_scale)},
      {"metadata", offsetof(TOptionsContext, metadata)},
      {"program", offsetof(TOptionsContext, program_)},
      {"stream_group", offsetof(TOptionsContext, stream_groups)},
      {"re", offsetof(TOptionsContext, rate_emu)}, {"readrate", offsetof(TOptionsContext, readrate)},
      {"readrate_initial_burst", offsetof(TOptionsContext, readrate_initial_burst)},
      {"shortest", offsetof(TOptionsContext, shortest)},
      {"shortest_buf_duration", offsetof(TOptionsContext, shortest_buf_duration)},
      {"bitexact", offsetof(TOptionsContext, bitexact)}, {"apad", offsetof(TOptionsContext, apad)},
      {"copyinkf", offsetof(TOptionsContext, copy_initial_nonkeyframes)},
      {"copypriorss", offsetof(TOptionsContext, copy_prior_start)},
      {"frames", offsetof(TOptionsContext, max_frames)},
      {"tag", offsetof(TOptionsContext, codec_tags)}, {"q", offsetof(TOptionsContext, qscale)},
      {"filter", offsetof(TOptionsContext, filters)},
      {"filter_script", offsetof(TOptionsContext, filter_scripts)},
      {"reinit_filter", offsetof(TOptionsContext, reinit_filters)},
      {"dump_attachment", offsetof(TOptionsContext, dump_attachment)},
      {"stream_loop", offsetof(TOptionsContext, loop)},
      {"discard", offsetof(TOptionsContext, discard)},
      {"disposition", offsetof(TOptionsContext, disposition)},
      {"thread_queue_size", offsetof(TOptionsContext, thread_queue_size)},
      {"find_stream_info", offsetof(TOptionsContext, find_stream_info)},
      {"bits_per_raw_sample", offsetof(TOptionsContext, bits_per_raw_sample)},
      {"stats_enc_pre", offsetof(TOptionsContext, enc_stats_pre)},
      {"stats_enc_post", offsetof(TOptionsContext, enc_stats_post)},
      {"stats_mux_pre", offsetof(TOptionsContext, mux_stats)},
      {"stats_enc_pre_fmt", offsetof(TOptionsContext, enc_stats_pre_fmt)},
      {"stats_enc_post_fmt", offsetof(TOptionsContext, enc_stats_post_fmt)},
      {"stats_mux_pre_fmt", offsetof(TOptionsContext, mux_stats_fmt)},
      {"r", offsetof(TOptionsContext, frame_rates)},
      {"fpsmax", offsetof(TOptionsContext, max_frame_rates)},
      {"s", offsetof(TOptionsContext, frame_sizes)},
      {"aspect", offsetof(TOptionsContext, frame_aspect_ratios)},
      {"pix_fmt", offsetof(TOptionsContext, frame_pix_fmts)},
      {"display_rotation", offsetof(TOptionsContext, display_rotations)},
      {"display_hflip", offsetof(TOptionsContext, display_hflips)},
      {"display_vflip", offsetof(TOptionsContext, display_vflips)},
      {"vn", offsetof(TOptionsContext, video_disable)},
      {"rc_override", offsetof(TOptionsContext, rc_overrides)},
      {"pass", offsetof(TOptionsContext, pass)},
      {"passlogfile", offsetof(TOptionsContext, passlogfiles)},
      {"intra_matrix", offsetof(TOptionsContext, intra_matrices)},
      {"inter_matrix", offsetof(TOptionsContext, inter_matrices)},
      {"chroma_intra_matrix", offsetof(TOptionsContext, chroma_intra_matrices)},
      {"fps_mode", offsetof(TOptionsContext, fps_mode)},
      {"force_fps", offsetof(TOptionsContext, force_fps)},
      {"force_key_frames", offsetof(TOptionsContext, forced_key_frames)},
      {"hwaccel", offsetof(TOptionsContext, hwaccels)},
      {"hwaccel_device", offsetof(TOptionsContext, hwaccel_devices)},
      {"hwaccel_output_format", offsetof(TOptionsContext, hwaccel_output_formats)},
      {"autorotate", offsetof(TOptionsContext, autorotate)},
      {"autoscale", offsetof(TOptionsContext, autoscale)},
      {"fix_sub_duration_heartbeat", offsetof(TOptionsContext, fix_sub_duration_heartbeat)},
      {"ar", offsetof(TOptionsContext, audio_sample_rate)},
      {"ac", offsetof(TOptionsContext, audio_channels)},
      {"an", offsetof(TOptionsContext, audio_disable)},
      {"sample_fmt", offsetof(TOptionsContext, sample_fmts)},
      {"channel_layout", offsetof(TOptionsContext, audio_ch_layouts)},
      {"ch_layout", offsetof(TOptionsContext, audio_ch_layouts)},
      {"guess_layout_max", offsetof(TOptionsContext, guess_layout_max)},
      {"sn", offsetof(TOptionsContext, subtitle_disable)},
      {"fix_sub_duration", offsetof(TOptionsContext, fix_sub_duration)},
      {"canvas_size", offsetof(TOptionsContext, canvas_sizes)},
      {"muxdelay", offsetof(TOptionsContext, mux_max_delay)},
      {"muxpreload", offsetof(TOptionsContext, mux_preload)},
      {"time_base", offsetof(TOptionsContext, time_bases)},
      {"enc_time_base", offsetof(TOptionsContext, enc_time_bases)},
      {"bsf", offsetof(TOptionsContext, bitstream_filters)},
      {"max_muxing_queue_size", offsetof(TOptionsContext, max_muxing_queue_size)},
      {"muxing_queue_data_threshold", offsetof(TOptionsContext, muxing_queue_data_threshold)},
      {"dn", offsetof(TOptionsContext, data_disable)},
      {"top", offsetof(TOptionsContext, top_field_first)},
  };
  // Rows whose argument goes through a function. One handler may serve several names: opt_old2new
  // takes vtag, atag and stag, and opt_preset takes the four names ending in pre.
  struct Fn {
    const char *name;
    _Topt_func func;
  };
  static const Fn handlers[] = {
      {"map", opt_map}, {"timestamp", opt_recording_timestamp}, {"dframes", opt_data_frames},
      {"progress", opt_progress}, {"target", opt_target}, {"abort_on", opt_abort_on},
      {"qscale", opt_qscale}, {"profile", opt_profile}, {"filter_threads", opt_filter_threads},
      {"filter_complex", opt_filter_complex}, {"lavfi", opt_filter_complex},
      {"filter_complex_script", opt_filter_complex_script}, {"stats_period", opt_stats_period},
      {"attach", opt_attach}, {"vframes", opt_video_frames}, {"vcodec", opt_video_codec},
      {"timecode", opt_timecode}, {"vstats", opt_vstats}, {"vstats_file", opt_vstats_file},
      {"vf", opt_video_filters}, {"vtag", opt_old2new}, {"streamid", opt_streamid}, {"b", opt_bitrate},
      {"hwaccels", show_hwaccels}, {"aframes", opt_audio_frames}, {"aq", opt_audio_qscale},
      {"acodec", opt_audio_codec}, {"ab", opt_bitrate}, {"atag", opt_old2new},
      {"af", opt_audio_filters}, {"scodec", opt_subtitle_codec}, {"stag", opt_old2new},
      {"sdp_file", opt_sdp_file}, {"apre", opt_preset}, {"vpre", opt_preset}, {"spre", opt_preset},
      {"fpre", opt_preset}, {"dcodec", opt_data_codec}, {"qsv_device", opt_qsv_device},
      {"init_hw_device", opt_init_hw_device}, {"filter_hw_device", opt_filter_hw_device},
      {"adrift_threshold", opt_adrift_threshold}, {"qphist", opt_qphist}, {"vsync", opt_vsync},
      {"VideoHookBitsPixel", opt_video_hook_bits_pixel},
  };
  // Rows that store into the task object itself. The address differs from one task to the next, so
  // the entry holds a function that finds the field in a given task instead of a fixed pointer.
  struct Inst {
    const char *name;
    void *(*field)(TBaseFFmpeg &);
    bool is_float;
  };
// The lambda captures nothing, so it converts to the plain function pointer that Inst holds.
// decltype reads the declared type of the field without needing an object, which lets is_float
// follow a change of that type by itself.
#define INST(n, f) \
  {n, [](TBaseFFmpeg &t) -> void * { return &t.f; }, std::is_same_v<decltype(TBaseFFmpeg::f), float>}
  static const Inst fields[] = {
      INST("y", Ffile_overwrite), INST("n", Fno_file_overwrite),
      INST("ignore_unknown", Fignore_unknown_streams), INST("copy_unknown", Fcopy_unknown_streams),
      INST("recast_media", Frecast_media), INST("dump", Fdo_pkt_dump), INST("hex", Fdo_hex_dump),
      INST("frame_drop_threshold", Fframe_drop_threshold), INST("copyts", Fcopy_ts),
      INST("start_at_zero", Fstart_at_zero), INST("copytb", Fcopy_tb),
      INST("dts_delta_threshold", Fdts_delta_threshold),
      INST("dts_error_threshold", Fdts_error_threshold), INST("xerror", Fexit_on_error),
      INST("filter_complex_threads", Ffilter_complex_nbthreads),
      INST("auto_conversion_filters", Fauto_conversion_filters), INST("stats", Fprint_stats),
      INST("debug_ts", Fdebug_ts), INST("max_error_rate", Fmax_error_rate),
      INST("vstats_version", Fvstats_version),
  };
#undef INST

  // One task is enough for the whole test: resolve_option needs an object to resolve against, and
  // the expected addresses are taken from the same object.
  Task task;
  int seen = 0;
  for (const Off &e : offsets) {
    // Adds the option name to any failure inside the loop body; without it a failed check would
    // not tell which row was at fault.
    SCOPED_TRACE(e.name);
    const TOptionDef *r = Row(e.name);
    // This has to be an ASSERT because the lines below read through r. A missing row ends the test
    // at once, so the later lists and the final count are not reached.
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->flags & OPT_FLAG_OFFSET);
    EXPECT_EQ(r->u.off, e.off);
    EXPECT_EQ(resolve_option(task.task.get(), *r).u.off, e.off);  // nothing to resolve
    seen++;
  }
  for (const Fn &e : handlers) {
    SCOPED_TRACE(e.name);
    const TOptionDef *r = Row(e.name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type_, OPT_TYPE_FUNC);
    EXPECT_EQ(r->u.func_arg, e.func);
    seen++;
  }
  for (const Inst &e : fields) {
    SCOPED_TRACE(e.name);
    const TOptionDef *r = Row(e.name);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(is_instance_row(*r));
    // The row in the table is shared by all tasks, so the address is only meaningful after
    // resolving. The resolved pointer must be the very field inside this task, not one of equal
    // value elsewhere.
    EXPECT_EQ(resolve_option(task.task.get(), *r).u.dst_ptr, e.field(*task.task));
    // Checks both directions: a float field needs a float row, and a row of another type must not
    // point at a float. Differences among the non-float types are not told apart here.
    EXPECT_EQ(r->type_ == OPT_TYPE_FLOAT, e.is_float);
    seen++;
  }
  // The loops above start from the lists, so they cannot notice a table row that no list mentions.
  // This total is what catches it.
  EXPECT_EQ(seen, CEngineOptionCount);
}

TEST(OptTable, AlternativeNames) {
  qeopt::LoadFFmpeg();
  // Joins the null-terminated list with commas, adding the comma only once the string has content,
  // so codec gives "c,acodec,vcodec,scodec,dcodec". The order of the names is therefore part of
  // the check. EXPECT is used because the ASSERT macros work only in functions returning void, and
  // this lambda returns a string.
  auto alts = [](const char *name) {
    std::string s;
    const TOptionDef *r = Row(name);
    EXPECT_TRUE(r->flags & OPT_HAS_ALT) << name;
    for (const char *const *a = r->u1.names_alt; *a; a++) s += std::string(s.empty() ? "" : ",") + *a;
    return s;
  };
  EXPECT_EQ(alts("codec"), "c,acodec,vcodec,scodec,dcodec");
  EXPECT_EQ(alts("pre"), "apre,vpre,spre");
  EXPECT_EQ(alts("frames"), "aframes,vframes,dframes");
  EXPECT_EQ(alts("tag"), "atag,vtag,stag");
  EXPECT_EQ(alts("qscale"), "q");
  EXPECT_EQ(alts("filter"), "af,vf");
  EXPECT_EQ(alts("channel_layout"), "ch_layout");
  // Every alternative form names its canonical row, which exists.
  int canon = 0;
  // Starts behind the common rows and stops at the row with the null name, so only engine rows are
  // counted in canon.
  for (const TOptionDef *po = ffmpeg_options() + CCommonOptionCount; po->name; po++) {
    if (po->flags & OPT_HAS_CANON) {
      ASSERT_NE(Row(po->u1.name_canon), nullptr) << po->name;
      canon++;
    } else if (!(po->flags & OPT_HAS_ALT)) {
      // A row with neither flag must leave the canonical name null. Rows with OPT_HAS_ALT are left
      // out of this check because their u1 carries the list of alternatives.
      EXPECT_EQ(po->u1.name_canon, nullptr) << po->name;
    }
  }
  EXPECT_EQ(canon, 19);
}

// The separator is the option that closes a group: -i ends an input and -dec a loopback decoder.
// Outputs have none, since a bare argument such as out.mp4 closes them. The flags decide which
// options a group accepts, and the names show up in error messages.
TEST(OptTable, Groups) {
  EXPECT_STREQ(groups[GROUP_OUTFILE].name, "output url");
  EXPECT_EQ(groups[GROUP_OUTFILE].sep, nullptr);
  EXPECT_EQ(groups[GROUP_OUTFILE].flags, OPT_OUTPUT);
  EXPECT_STREQ(groups[GROUP_INFILE].name, "input url");
  EXPECT_STREQ(groups[GROUP_INFILE].sep, "i");
  EXPECT_EQ(groups[GROUP_INFILE].flags, OPT_INPUT);
  EXPECT_STREQ(groups[GROUP_DECODER].name, "loopback decoder");
  EXPECT_STREQ(groups[GROUP_DECODER].sep, "dec");
  EXPECT_EQ(groups[GROUP_DECODER].flags, OPT_DECODER);
}

// The value of entry i of a per-stream list, with its specifier.
std::string Entry(const TSpecifierOptList &l, int i) {
  // An index past the end gives a marker instead of reading outside the list, so an option that
  // stored nothing shows up as a plain mismatch. Negative indexes are not handled; callers pass 0
  // or more.
  if (i >= l.nb_opt) return "<none>";
  const TSpecifierOpt &e = l.opt[i];
  std::string v;
  // The type belongs to the list, not to the single entry, and selects which member of the value
  // may be read. Doubles are printed with six decimals, so an argument of 4 for audio comes out as
  // "a=4.000000".
  switch (l.type_) {
    case OPT_TYPE_STRING: v = e.u.str; break;
    case OPT_TYPE_INT64: v = std::to_string(e.u.i64); break;
    case OPT_TYPE_DOUBLE: v = std::to_string(e.u.dbl); break;
    default: v = std::to_string(e.u.i); break;
  }
  // An option given without a specifier has an empty one, so its text begins with the equals sign:
  // frames 7 becomes "=7".
  return std::string(e.specifier) + "=" + v;
}

// Four spellings of the codec option must append to one list in command order. The short forms
// carry the stream type in their name, so vcodec h264 has to arrive as the same kind of entry as
// codec:v h264.
TEST(OptTable, CodecFormsReachOneList) {
  Logs logs;
  Task t;
  TOptionsContext *o = t.Context();
  const TOptionDef *table = ffmpeg_options();
  // A result of 1 means the option also used up its argument; a negative value would be an error.
  EXPECT_EQ(parse_option(o, "c:v", "libx264", table), 1);
  EXPECT_EQ(parse_option(o, "codec:v", "mpeg4", table), 1);
  EXPECT_EQ(parse_option(o, "vcodec", "h264", table), 1);
  EXPECT_EQ(parse_option(o, "acodec", "aac", table), 1);
  ASSERT_EQ(o->codec_names.nb_opt, 4);
  EXPECT_EQ(Entry(o->codec_names, 0), "v=libx264");
  EXPECT_EQ(Entry(o->codec_names, 1), "v=mpeg4");
  EXPECT_EQ(Entry(o->codec_names, 2), "v=h264");
  EXPECT_EQ(Entry(o->codec_names, 3), "a=aac");
  // The list names the canonical row, whichever form stored into it.
  EXPECT_EQ(o->codec_names.opt_canon, Row("codec"));
  // Three entries match video: libx264, mpeg4 and h264. The lookup by type is expected to return
  // the first one stored, not the last. A type without an entry gives null, as the subtitle check
  // below shows.
  EXPECT_STREQ(opt_match_per_type_str(&o->codec_names, 'v'), "libx264");
  EXPECT_STREQ(opt_match_per_type_str(&o->codec_names, 'a'), "aac");
  EXPECT_EQ(opt_match_per_type_str(&o->codec_names, 's'), nullptr);
}

TEST(OptTable, PerTypeAliases) {
  Logs logs;
  Task t;
  TOptionsContext *o = t.Context();
  const TOptionDef *table = ffmpeg_options();
  struct Case {
    const char *opt, *arg;
    // A pointer to member, so each case can name the list it expects to grow and the loop can
    // apply it to the one context in use.
    TSpecifierOptList TOptionsContext::*list;
    const char *entry;
  };
  // All cases run against the same context, so lists fill up across cases: the four frames options
  // land in max_frames at indexes 0 to 3. In "atag:0" the given specifier comes first and the type
  // implied by the name is added behind it, giving "0:a".
  const Case cases[] = {
      {"dframes", "5", &TOptionsContext::max_frames, "d=5"},
      {"frames", "7", &TOptionsContext::max_frames, "=7"},
      {"vframes", "9", &TOptionsContext::max_frames, "v=9"},
      {"aframes", "11", &TOptionsContext::max_frames, "a=11"},
      {"vf", "scale=2:2", &TOptionsContext::filters, "v=scale=2:2"},
      {"af", "anull", &TOptionsContext::filters, "a=anull"},
      {"vtag", "avc1", &TOptionsContext::codec_tags, "v=avc1"},
      {"atag:0", "mp4a", &TOptionsContext::codec_tags, "0:a=mp4a"},
      {"aq", "4", &TOptionsContext::qscale, "a=4.000000"},
      {"qscale:v", "3", &TOptionsContext::qscale, "v=3.000000"},
      {"ch_layout", "stereo", &TOptionsContext::audio_ch_layouts, "=stereo"},
      {"scodec", "mov_text", &TOptionsContext::codec_names, "s=mov_text"},
      {"dcodec", "copy", &TOptionsContext::codec_names, "d=copy"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.opt);
    TSpecifierOptList &l = o->*c.list;
    int before = l.nb_opt;
    EXPECT_GE(parse_option(o, c.opt, c.arg, table), 0);
    EXPECT_EQ(Entry(l, before), c.entry);
  }
  EXPECT_EQ(o->max_frames.opt_canon, Row("frames"));
  // The qscale row is a handler while the offset of this list sits in the row q, yet the list must
  // name qscale, because q is listed as an alternative of it.
  EXPECT_EQ(o->qscale.opt_canon, Row("qscale"));
}

// Both tasks exist at the same time, and the checks on a run only after b has parsed its own line.
// A setting kept in a shared variable would be overwritten by b or leak into it, and either would
// show.
TEST(OptTable, SettingsStayWithTheirTask) {
  Logs logs;
  Task a, b;
  // The no prefix turns a boolean option off, so -nostats stores 0 in Fprint_stats. That is
  // distinct from the -1 the field holds when the option is not given, as task b shows; Fcopy_tb
  // also starts at -1.
  ASSERT_EQ(a.Parse({"-y", "-copyts", "-frame_drop_threshold", "1.5", "-nostats", "-copytb", "1"}), 0)
      << logs.Dump();
  ASSERT_EQ(b.Parse({"-n"}), 0) << logs.Dump();
  EXPECT_EQ(a.task->Ffile_overwrite, 1);
  EXPECT_EQ(a.task->Fno_file_overwrite, 0);
  EXPECT_EQ(a.task->Fcopy_ts, 1);
  EXPECT_FLOAT_EQ(a.task->Fframe_drop_threshold, 1.5f);
  EXPECT_EQ(a.task->Fprint_stats, 0);
  EXPECT_EQ(a.task->Fcopy_tb, 1);
  EXPECT_EQ(b.task->Ffile_overwrite, 0);
  EXPECT_EQ(b.task->Fno_file_overwrite, 1);
  EXPECT_EQ(b.task->Fcopy_ts, 0);
  EXPECT_FLOAT_EQ(b.task->Fframe_drop_threshold, 0.0f);
  EXPECT_EQ(b.task->Fprint_stats, -1);
  EXPECT_EQ(b.task->Fcopy_tb, -1);
}

// -re takes no argument, so out.mp4 is read as an output file and the input-only option falls into
// its group. The refusal must reach the caller as an error code, and not only as a log line.
TEST(OptTable, InputOptionOnAnOutputIsRefused) {
  Logs logs;
  Task t;
  EXPECT_EQ(t.Parse({"-re", "out.mp4"}), AVERROR(EINVAL));
  // The expected text is put together from the option's name and help text and the group name
  // "output url". Rewording the help of re or renaming the group changes this message too.
  EXPECT_TRUE(logs.HasAV("Option re (read input at native frame rate; equivalent to -readrate 1) cannot be "
                         "applied to output url out.mp4 -- you are trying to apply an input option to an "
                         "output file or vice versa. Move this option before the file it belongs to.\n",
                         AV_LOG_ERROR))
      << logs.Dump();
  // The failure is logged again on the way out: first the file whose options failed, then the
  // whole step of opening outputs with the text for EINVAL. Only the last one has the fatal level.
  EXPECT_TRUE(logs.HasAV("Error parsing options for output file out.mp4.\n", AV_LOG_ERROR));
  EXPECT_TRUE(logs.HasAV("Error opening output files: Invalid argument\n", AV_LOG_FATAL));
}

}  // namespace
}  // namespace quillon
