// Splitting command lines into groups and applying them: one table of cases
// with the exact messages they log, then the single-option entry points.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "AVUtilStubs.h"
#include "CmdUtils.h"
#include "FFLoad.h"
#include "FFUtils.h"
#include "OptionsFixture.h"
#include "TestSupport.h"

namespace quillon::qopt {
namespace {

// What a parse produced: the contexts the groups were applied to.
struct Parsed {
  // Value-initialized, so that Free finds empty lists and null pointers for whatever the parse did
  // not reach.
  TOptionParseContext octx{};
  TestContext glob{};
  std::vector<TestContext> inputs, outputs;
  int split_ret = 0;
  int apply_ret = 0;

  const TOptionGroupList &list(int i) const { return octx.groups[i]; }
  // The indices follow the order of TestGroups: list 0 holds the outputs and list 1 the inputs.
  const TOptionGroup &out(int i) const { return octx.groups[0].groups[i]; }
  const TOptionGroup &in(int i) const { return octx.groups[1].groups[i]; }
};

std::string DictValue(const AVDictionary *d, const char *key) {
  const AVDictionaryEntry *e = av_dict_get(d, key, nullptr, 0);
  return e ? e->value : "<none>";
}

// Splits args, then applies the global group and every input and output
// group (in that order) until one fails.
void RunParse(Parsed &p, Argv &av) {
  // The global context comes first because the split collects library options such as -crf in its
  // head before they move into a file's group.
  InitContext(&p.glob);
  p.split_ret = split_commandline(&p.glob.head, &p.octx, av.argc(), av.argv(), TestOptions(),
                                  TestGroups(), kNbTestGroups);
  // After a failed split no group is applied, apply_ret keeps its 0 and both context vectors stay
  // empty.
  if (p.split_ret < 0) return;
  // An exit option such as -h returns the negative AVERROR_EXIT here, and the loop below then
  // applies nothing.
  p.apply_ret = parse_optgroup(&p.glob, &p.octx.global_opts, TestOptions());
  for (int kind : {1, 0}) {
    auto &ctxs = kind == 1 ? p.inputs : p.outputs;
    const TOptionGroupList &l = p.octx.groups[kind];
    // Sized before any group is applied, so contexts skipped after a failure still exist as
    // value-initialized elements that Free can walk over.
    ctxs.resize(l.nb_groups);
    // Testing apply_ret in the condition stops the rest of this kind and, as the value is kept,
    // the next kind as well.
    for (int i = 0; i < l.nb_groups && p.apply_ret >= 0; i++) {
      InitContext(&ctxs[i]);
      p.apply_ret = parse_optgroup(&ctxs[i], &l.groups[i], TestOptions());
    }
  }
}

void Free(Parsed &p) {
  // Takes the head of glob, so it runs before FreeContext releases what that head owns.
  uninit_parse_context(&p.glob.head, &p.octx);
  FreeContext(&p.glob);
  for (auto &c : p.inputs) FreeContext(&c);
  for (auto &c : p.outputs) FreeContext(&c);
}

// One command line with its expected outcome. When split_ret is negative, apply_ret is not
// compared and check does not run, so such rows carry 0 and usually nullptr there.
struct Case {
  const char *name;
  std::vector<std::string> args;
  int split_ret;
  int apply_ret;
  // Texts that must be logged (warning level or more urgent, or verbose
  // where the case needs it), in this order.
  std::vector<std::string> messages;
  // May be null when the return codes and messages say enough. An ASSERT inside it leaves only the
  // lambda, so SplitTest still reaches its clean-up.
  std::function<void(const Parsed &)> check;
  // Texts that must not be logged at verbose level or more urgent. The default lets most rows
  // leave it out.
  std::vector<std::string> absent = {};
};

// Has to stand above kCases, whose initializer copies it: within one source file such objects are
// initialized in order of definition.
const std::string kCannotApply =
    "Option itsonly (input only) cannot be applied to output url out.mp4 -- you are trying to "
    "apply an input option to an output file or vice versa. Move this option before the file it "
    "belongs to.\n";

const Case kCases[] = {
    {"codec with a stream specifier",
     {"-c:v", "libx264", "out.mp4"}, 0, 0, {},
     [](const Parsed &p) {
       // Asserted rather than expected because the lines below index element 0.
       ASSERT_EQ(p.list(0).nb_groups, 1);
       EXPECT_STREQ(p.out(0).arg, "out.mp4");
       const TSpecifierOptList &c = p.outputs[0].codec;
       ASSERT_EQ(c.nb_opt, 1);
       EXPECT_STREQ(c.opt[0].specifier, "v");
       EXPECT_STREQ(c.opt[0].u.str, "libx264");
       EXPECT_EQ(c.type_, OPT_TYPE_STRING);
       // The option was given as -c, so the list must lead back to its canonical row "codec".
       ASSERT_NE(c.opt_canon, nullptr);
       EXPECT_STREQ(c.opt_canon->name, "codec");
     }},
    {"codec without a specifier, twice",
     {"-codec", "a", "-c:a:1", "b", "out.mp4"}, 0, 0, {},
     [](const Parsed &p) {
       const TSpecifierOptList &c = p.outputs[0].codec;
       ASSERT_EQ(c.nb_opt, 2);
       // An option without a specifier is stored with an empty string and not with a null pointer.
       EXPECT_STREQ(c.opt[0].specifier, "");
       // Only the first colon separates name and specifier: "c:a:1" becomes "c" and "a:1".
       EXPECT_STREQ(c.opt[1].specifier, "a:1");
       EXPECT_STREQ(c.opt[1].u.str, "b");
     }},
    {"bool option set",
     {"-stats", "out.mp4"}, 0, 0, {},
     [](const Parsed &p) {
       // Globals starts stats at -1, so 1 can only come from the option.
       EXPECT_EQ(g.stats, 1);
       ASSERT_EQ(p.list(0).nb_groups, 1);  // -stats took no argument
       EXPECT_STREQ(p.out(0).arg, "out.mp4");
     }},
    {"bool option cleared by no",
     {"-nostats", "out.mp4"}, 0, 0, {},
     [](const Parsed &p) {
       EXPECT_EQ(g.stats, 0);
       ASSERT_EQ(p.octx.global_opts.nb_opts, 1);
       // The no form is recorded under the bool row with the value "0", and the absent text below
       // checks that the failed lookup of the full name "nostats" stays quiet.
       EXPECT_STREQ(p.octx.global_opts.opts[0].val, "0");
     },
     {"Option 'nostats' not found\n"}},
    {"missing argument",
     {"-t"}, AVERROR(EINVAL), 0, {"Missing argument for option 't'\n"}, nullptr},
    {"missing separator argument",
     {"-i"}, AVERROR(EINVAL), 0, {"Missing argument for option 'i'\n"}, nullptr},
    {"exit option as the last argument",
     {"-h"}, 0, AVERROR_EXIT, {},
     [](const Parsed &p) {
       EXPECT_EQ(g.help_calls, 1);
       // A missing argument is an error for -t but not for an exit option, which gets a null
       // pointer instead.
       EXPECT_EQ(g.help_arg, "<nil>");
     }},
    {"exit option takes the next argument",
     {"-h", "decoder=h264"}, 0, AVERROR_EXIT, {},
     [](const Parsed &p) {
       EXPECT_EQ(g.help_arg, "decoder=h264");
       // The word went to -h as its argument. Had it been left over, it would have closed an
       // output group.
       EXPECT_EQ(p.list(0).nb_groups, 0);
     }},
    {"dash dash makes the next argument a file",
     {"--", "-out.mp4"}, 0, 0, {},
     [](const Parsed &p) {
       ASSERT_EQ(p.list(0).nb_groups, 1);
       // Without the "--" in front, this name would be looked up as an option.
       EXPECT_STREQ(p.out(0).arg, "-out.mp4");
     }},
    {"a lone dash is a file",
     {"-"}, 0, 0, {},
     [](const Parsed &p) {
       ASSERT_EQ(p.list(0).nb_groups, 1);
       EXPECT_STREQ(p.out(0).arg, "-");
     }},
    {"unknown option with an argument",
     {"-foo", "1"}, AVERROR_OPTION_NOT_FOUND, 0,
     {"Option 'foo' not found\n", "Unrecognized option 'foo'\n"}, nullptr},
    {"unknown option last",
     {"-foo"}, AVERROR_OPTION_NOT_FOUND, 0, {"Unrecognized option 'foo'\n"}, nullptr,
     {"Option 'foo' not found\n"}},
    {"codec private option moves into the file's group",
     {"-crf", "23", "out.mp4"}, 0, 0, {},
     [](const Parsed &p) {
       EXPECT_EQ(DictValue(p.out(0).codec_opts, "crf"), "23");
       // The split gathers the option in the global context and then moves it when out.mp4 closes
       // the group. An empty global dictionary shows it was moved and not copied.
       EXPECT_EQ(p.glob.head.def_opts.codec_opts, nullptr);
     },
     {"Trailing option(s) found in the command: may be ignored.\n"}},
    {"trailing codec option",
     {"out.mp4", "-crf", "23"}, 0, 0,
     {"Trailing option(s) found in the command: may be ignored.\n"},
     [](const Parsed &p) { EXPECT_EQ(DictValue(p.glob.head.def_opts.codec_opts, "crf"), "23"); }},
    {"trailing per-file option",
     {"-i", "in.mp4", "-t", "5"}, 0, 0,
     {"Trailing option(s) found in the command: may be ignored.\n"}, nullptr},
    {"format option routed to the input",
     {"-probesize", "5000000", "-i", "in.mp4"}, 0, 0, {},
     [](const Parsed &p) {
       ASSERT_EQ(p.list(1).nb_groups, 1);
       EXPECT_EQ(DictValue(p.in(0).format_opts, "probesize"), "5000000");
       // The name belongs to the format layer alone, so the codec dictionary is not even created.
       EXPECT_EQ(p.in(0).codec_opts, nullptr);
     }},
    {"option of both codec and format layer",
     {"-strict", "experimental", "out.mp4"}, 0, 0,
     {"Routing option 'strict' to both codec and muxer layer\n"},
     [](const Parsed &p) {
       // Both layers know the name, so the value is stored twice and the log says so.
       EXPECT_EQ(DictValue(p.out(0).codec_opts, "strict"), "experimental");
       EXPECT_EQ(DictValue(p.out(0).format_opts, "strict"), "experimental");
     }},
    {"flag values with a sign are appended",
     {"-flags", "+global_header", "-flags", "+bitexact", "out.mp4"}, 0, 0, {},
     [](const Parsed &p) {
       // A leading sign makes the second value extend the first: "+global_header" and "+bitexact"
       // join into one text. The next case drops the signs, and there the last value wins.
       EXPECT_EQ(DictValue(p.out(0).codec_opts, "flags"), "+global_header+bitexact");
     }},
    {"flag values without a sign replace",
     {"-flags", "global_header", "-flags", "bitexact", "out.mp4"}, 0, 0, {},
     [](const Parsed &p) { EXPECT_EQ(DictValue(p.out(0).codec_opts, "flags"), "bitexact"); }},
    {"scaler option",
     {"-sws_flags", "lanczos", "out.mp4"}, 0, 0, {},
     [](const Parsed &p) {
       EXPECT_EQ(DictValue(p.out(0).sws_dict, "sws_flags"), "lanczos");
       // The scaler flags are kept as text for the group and also evaluated to a number in the
       // global context.
       EXPECT_EQ(p.glob.head.def_opts.sws_flags, SWS_LANCZOS);
     }},
    {"scaler dimensions refused",
     {"-srcw", "100", "out.mp4"}, AVERROR(EINVAL), 0,
     {"Directly using swscale dimensions/format options is not supported, please use the -s or "
      "-pix_fmt options\n",
      "Error parsing option 'srcw' with argument '100'.\n"},
     nullptr},
    {"resampler option",
     {"-osr", "48000", "out.mp4"}, 0, 0, {},
     [](const Parsed &p) {
       EXPECT_EQ(DictValue(p.out(0).swr_opts, "osr"), "48000");
       // A null here and on the next line shows that the resampler option did not leak into the
       // other dictionaries.
       EXPECT_EQ(p.out(0).codec_opts, nullptr);
       EXPECT_EQ(p.out(0).sws_dict, nullptr);
     }},
    {"groups of every kind",
     {"-n_int", "3", "-i", "in.mp4", "-dec", "0:0", "-n_int", "4", "out.mp4"}, 0, 0, {},
     [](const Parsed &p) {
       // Options gather until something closes their group. The first -n_int therefore belongs to
       // in.mp4, closed by -i, and the second to out.mp4, closed by the bare file name.
       ASSERT_EQ(p.list(1).nb_groups, 1);
       ASSERT_EQ(p.list(2).nb_groups, 1);
       ASSERT_EQ(p.list(0).nb_groups, 1);
       EXPECT_STREQ(p.in(0).arg, "in.mp4");
       // The loopback decoder group is only split. RunParse applies the input and output lists, so
       // it has no context here.
       EXPECT_STREQ(p.list(2).groups[0].arg, "0:0");
       EXPECT_EQ(p.inputs[0].n_int, 3);
       EXPECT_EQ(p.outputs[0].n_int, 4);
       // Compared by address: the group points at the caller's own table row.
       EXPECT_EQ(p.out(0).group_def, &TestGroups()[0]);
     }},
    {"input option applied to an output",
     {"-i", "in.mp4", "-itsonly", "1", "out.mp4"}, 0, AVERROR(EINVAL), {kCannotApply}, nullptr},
    {"not a number",
     {"-n_int", "12abc", "out.mp4"}, 0, AVERROR(EINVAL),
     {"Expected number for n_int but found: 12abc\n"}, nullptr},
    {"integer above the range",
     {"-n_int", "2147483648", "out.mp4"}, 0, AVERROR(EINVAL),
     {"The value for n_int was 2147483648 which is not within -2147483648.000000 - "
      "2147483647.000000\n"},
     nullptr},
    {"integer option with a fraction",
     {"-n_int", "1.5", "out.mp4"}, 0, AVERROR(EINVAL), {"Expected int64 for n_int but found 1.5\n"},
     nullptr},
    {"integer option with a unit suffix",
     {"-n_int", "2k", "out.mp4"}, 0, 0, {},
     [](const Parsed &p) { EXPECT_EQ(p.outputs[0].n_int, 2000); }},
    {"int64 at the top of its range",
     {"-fs", "9223372036854775807", "out.mp4"}, 0, 0, {},
     [](const Parsed &p) { EXPECT_EQ(p.outputs[0].fs, std::numeric_limits<int64_t>::max()); }},
    {"int64 at the bottom of its range",
     {"-fs", "-9223372036854775808", "out.mp4"}, 0, 0, {},
     [](const Parsed &p) { EXPECT_EQ(p.outputs[0].fs, std::numeric_limits<int64_t>::min()); }},
    {"int64 with a fraction",
     {"-fs", "1.5", "out.mp4"}, 0, AVERROR(EINVAL), {"Expected int64 for fs but found 1.5\n"},
     nullptr},
    {"int64 not a number",
     {"-fs", "nan", "out.mp4"}, 0, AVERROR(EINVAL), {"Expected int64 for fs but found nan\n"},
     nullptr},
    {"float and double",
     {"-q", "2.5", "-ratio", "-1e300", "out.mp4"}, 0, 0, {},
     [](const Parsed &p) {
       EXPECT_EQ(p.outputs[0].q, 2.5f);
       // The value begins with a dash but is not read as an option, because -ratio takes the next
       // argument whatever it looks like.
       EXPECT_EQ(p.outputs[0].ratio, -1e300);
     }},
    {"duration",
     {"-t", "1:00.5", "out.mp4"}, 0, 0, {},
     [](const Parsed &p) { EXPECT_EQ(p.outputs[0].t, 60500000); }},
    {"invalid duration",
     {"-t", "abc", "out.mp4"}, 0, AVERROR(EINVAL), {"Invalid duration for option t: abc\n"},
     nullptr},
    {"text option given twice keeps the last",
     {"-title", "a", "-title", "b", "out.mp4"}, 0, 0, {},
     [](const Parsed &p) { EXPECT_STREQ(p.outputs[0].title, "b"); }},
    {"function option",
     {"-func", "x", "out.mp4"}, 0, 0, {},
     [](const Parsed &p) {
       // One entry shows the handler ran once, although the option passes through both splitting
       // and applying.
       ASSERT_EQ(g.func_args.size(), 1u);
       EXPECT_EQ(g.func_args[0], "func=x");
     }},
    {"failing function option",
     {"-fail", "x", "out.mp4"}, 0, AVERROR(EINVAL),
     {"Failed to set value 'x' for option 'fail': Invalid argument\n"}, nullptr},
    {"load from a file that does not exist",
     {"-/filter_complex", "/nonexistent/graph.txt", "out.mp4"}, 0, AVERROR(EINVAL),
     {"Error opening file /nonexistent/graph.txt.\n",
      "Error reading the value for option 'filter_complex' from file: /nonexistent/graph.txt\n"},
     nullptr},
    {"load a bool option from a file",
     {"-/stats", "out.mp4"}, 0, AVERROR(EINVAL),
     {"Requested to load an argument from file for a bool option 'stats'\n"}, nullptr},
};

// Found by GoogleTest through argument lookup. Without it a failing parameter would be printed as
// raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Joins the capture and library loading of OptionsTest with one run per row of kCases.
class SplitTest : public OptionsTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SplitTest, Case) {
  const Case &c = GetParam();
  // g outlives each test, so values left by an earlier case would otherwise show up in this one.
  ResetGlobals();
  // Stays alive through the check and Free, so that text the parse refers to in the arguments
  // remains valid.
  Argv av(c.args);
  Parsed p;
  RunParse(p, av);
  EXPECT_EQ(p.split_ret, c.split_ret);
  // A failed split applies nothing, so there is no second result to compare.
  if (p.split_ret >= 0) {
    EXPECT_EQ(p.apply_ret, c.apply_ret);
  }

  // The expected messages appear in this order.
  std::vector<std::string> texts = log_.Texts(AV_LOG_VERBOSE);
  // Index just past the last match. With texts a, x, b and expected messages a, b it goes 0, 1, 3:
  // other lines may stand between, but a reversed order is not accepted, and a message listed
  // twice must be logged twice.
  size_t at = 0;
  for (const std::string &m : c.messages) {
    auto it = std::find(texts.begin() + at, texts.end(), m);
    EXPECT_NE(it, texts.end()) << "missing or out of order: " << m;
    // A missing message leaves the position alone, so the remaining ones are still looked for from
    // the same place.
    if (it != texts.end()) at = it - texts.begin() + 1;
  }
  for (const std::string &m : c.absent)
    EXPECT_FALSE(log_.Has(m, AV_LOG_VERBOSE)) << "unexpected: " << m;
  // The checks index into the groups, which are only complete after a successful split.
  if (c.check && p.split_ret >= 0) c.check(p);
  Free(p);
  ResetGlobals();
}

INSTANTIATE_TEST_SUITE_P(Options, SplitTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           // GoogleTest accepts only letters, digits and underscores in such a
                           // name, so "codec without a specifier, twice" becomes
                           // codec_without_a_specifier__twice. Case names must therefore differ in
                           // more than punctuation. The cast is needed because isalnum is
                           // undefined for negative char values.
                           std::string n;
                           for (const char *s = info.param.name; *s; s++)
                             n += std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
                           return n;
                         });

class SplitFileTest : public OptionsTest {
 protected:
  // A directory of the fixture's own, so the preset text can be a real file.
  qtest::TempDir tmp_;
};

TEST_F(SplitFileTest, LoadsAnOptionValueFromAFile) {
  ResetGlobals();
  const std::string file = tmp_.File("graph.txt");
  {
    FILE *f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("[0:v]scale=320:240[out]", f);
    // Closed before the parse, otherwise the text might still sit in the stream's buffer when the
    // option reads the file.
    std::fclose(f);
  }
  // The slash after the dash asks for the value to be read from the named file. The option itself
  // remains filter_complex.
  std::vector<std::string> args = {"-/filter_complex", file, "out.mp4"};
  Argv av(args);
  Parsed p;
  RunParse(p, av);
  ASSERT_EQ(p.split_ret, 0);
  ASSERT_EQ(p.apply_ret, 0);
  ASSERT_NE(g.filter_complex, nullptr);
  // The whole file content becomes the value. There is no final newline in it, so the comparison
  // says nothing about trimming.
  EXPECT_STREQ(g.filter_complex, "[0:v]scale=320:240[out]");
  Free(p);
  ResetGlobals();
}

TEST_F(OptionsTest, DebugOptionRaisesTheLogWorkerLevel) {
  ASSERT_NE(FFLogger, nullptr);
  // The logger is shared by the whole program, so its level is put back at the end.
  const TLogLevel saved = FFLogger->LogLevel();
  FFLogger->SetLogLevel(llInfo);
  TestContext ctx;
  InitContext(&ctx);
  EXPECT_EQ(opt_default(&ctx, "debug", "1"), 0);
  EXPECT_EQ(FFLogger->LogLevel(), llDebug);
  // Raising the worker's level is a side effect: the option still reaches the codec dictionary
  // like any other.
  EXPECT_EQ(DictValue(ctx.head.def_opts.codec_opts, "debug"), "1");
  FreeContext(&ctx);
  FFLogger->SetLogLevel(saved);
}

TEST_F(OptionsTest, OptDefaultNamesTheOptionsContextInItsMessages) {
  TestContext ctx;
  InitContext(&ctx);
  EXPECT_EQ(opt_default(&ctx, "nosuchoption", "1"), AVERROR_OPTION_NOT_FOUND);
  ASSERT_FALSE(log_.Lines().empty());
  // The last line is taken, since earlier attempts to place the option might log as well.
  const LogLine &l = log_.Lines().back();
  EXPECT_EQ(l.text, "Option 'nosuchoption' not found\n");
  // The context passed by the caller has to reach av_log, which is how a message can name its
  // owner.
  EXPECT_EQ(l.ctx, &ctx);
  EXPECT_EQ(l.level, AV_LOG_ERROR);
  // A stream-specific codec option keeps its key; the codec layer strips
  // the specifier only to look the name up.
  EXPECT_EQ(opt_default(&ctx, "b:v", "1M"), 0);
  EXPECT_EQ(DictValue(ctx.head.def_opts.codec_opts, "b:v"), "1M");
  FreeContext(&ctx);
  // The context itself is a local variable and can still be read. The clean-up frees the
  // dictionary and resets its pointer.
  EXPECT_EQ(ctx.head.def_opts.codec_opts, nullptr);
}

// ---------------------------------------------------------------------------
// parse_option, parse_options and locate_option

TEST_F(OptionsTest, ParseOptionReportsTheArgumentsItUsed) {
  ResetGlobals();
  TestContext ctx;
  InitContext(&ctx);
  // The result is the number of following arguments used. A bool row uses none even when one is
  // offered, hence 0 here and 1 for n_int below.
  EXPECT_EQ(parse_option(&ctx, "stats", "ignored", TestOptions()), 0);
  EXPECT_EQ(g.stats, 1);
  EXPECT_EQ(parse_option(&ctx, "nostats", nullptr, TestOptions()), 0);
  EXPECT_EQ(g.stats, 0);
  EXPECT_EQ(parse_option(&ctx, "n_int", "7", TestOptions()), 1);
  EXPECT_EQ(ctx.n_int, 7);
  // A negative result is an error, so callers must test for it before adding the result to an
  // index.
  EXPECT_EQ(parse_option(&ctx, "n_int", nullptr, TestOptions()), AVERROR(EINVAL));
  EXPECT_TRUE(log_.Has("Missing argument for option 'n_int'\n"));
  // "no" is only a prefix of bool options.
  log_.Clear();
  // The name is chosen to be "no" followed by n_int, an existing row. It must still be unknown
  // because that row is not a bool.
  EXPECT_EQ(parse_option(&ctx, "non_int", "7", TestOptions()), AVERROR_OPTION_NOT_FOUND);
  EXPECT_TRUE(log_.Has("Option 'non_int' not found\n"));
  EXPECT_EQ(ctx.n_int, 7);
  // Unknown names reach the libraries' options.
  EXPECT_EQ(parse_option(&ctx, "g", "12", TestOptions()), 1);
  // This option is in no row of the table, yet its argument counts as used because the codec layer
  // took it.
  EXPECT_EQ(DictValue(ctx.head.def_opts.codec_opts, "g"), "12");
  FreeContext(&ctx);
  ResetGlobals();
}

// The "arg:" prefix keeps these entries apart from those of FuncHandler, which go to the same
// list.
int CollectArg(void *, const char *arg) {
  g.func_args.push_back(std::string("arg:") + arg);
  return 0;
}

TEST_F(OptionsTest, ParseOptionsWalksTheWholeVector) {
  ResetGlobals();
  TestContext ctx;
  InitContext(&ctx);
  // Walked from index 0, as there is no program name in front. -n_int takes "5", file1 goes to the
  // callback, -stats takes nothing, and after "--" both "-n_int" and "-" are plain arguments.
  Argv av({"-n_int", "5", "file1", "-stats", "--", "-n_int", "-"});
  EXPECT_EQ(parse_options(&ctx, av.argc(), av.argv(), TestOptions(), CollectArg), 0);
  EXPECT_EQ(ctx.n_int, 5);
  EXPECT_EQ(g.stats, 1);
  EXPECT_EQ(g.func_args, (std::vector<std::string>{"arg:file1", "arg:-n_int", "arg:-"}));

  Argv bad({"file1"});
  // Without a callback there is nobody to take a plain argument, so the walk ends with an error.
  EXPECT_EQ(parse_options(&ctx, bad.argc(), bad.argv(), TestOptions(), nullptr), AVERROR(EINVAL));
  EXPECT_TRUE(log_.Has("Invalid option 'file1' found\n"));

  Argv last({"-n_int"});
  // The vector ends where the value should be, which must be an error and not a read of the
  // closing null.
  EXPECT_EQ(parse_options(&ctx, last.argc(), last.argv(), TestOptions(), nullptr),
            AVERROR(EINVAL));
  FreeContext(&ctx);
  ResetGlobals();
}

// Finding an option means walking the vector as the parser would, so that an argument that looks
// like an option is not mistaken for one. For "-foo -loglevel -loglevel", -foo takes index 1 as
// its argument and the match is index 2.
TEST_F(OptionsTest, LocateOption) {
  struct {
    std::vector<std::string> args;
    const char *name;
    // Index 0 is a valid hit, so -1 stands for not found. The name must be the one used in the
    // vector: -c:v does not answer to "codec".
    int index;
  } cases[] = {
      {{"-stats", "-t", "stats", "-stats"}, "stats", 0},
      {{"-t", "-stats", "-stats"}, "stats", 2},      // the argument of -t is skipped
      {{"-nostats"}, "stats", 0},                    // found through its "no" form
      {{"-loglevel", "debug"}, "loglevel", 0},       // not in the table: matched by text
      {{"-foo", "-loglevel", "-loglevel"}, "loglevel", 2},  // unknown options take an argument
      {{"in.mp4", "-v", "info"}, "v", 1},
      {{"-c:v", "x", "-h"}, "h", 2},
      {{"-c:v", "x"}, "codec", -1},
      {{}, "h", -1},
  };
  for (auto &c : cases) {
    Argv av(c.args);
    EXPECT_EQ(locate_option(av.argc(), av.argv(), TestOptions(), c.name), c.index)
        << c.name << " in " << ::testing::PrintToString(c.args);
  }
}

// A plain TEST, as checking rows needs neither the libraries nor the capture. EXPECT_DEATH runs
// the call in a child process and matches its error output.
TEST(CheckOptionsDeathTest, InconsistentRowsStopTheProgram) {
  // An offset row must say which kind of file it belongs to, and this one sets no input, output or
  // decoder flag.
  const TOptionDef perfile_without_kind[] = {
      {"x", OPT_TYPE_INT, OPT_OFFSET, {.off = 0}, "x", nullptr, {nullptr}},
      {nullptr, OPT_TYPE_FUNC, 0, {nullptr}, nullptr, nullptr, {nullptr}}};
  // A function-argument flag makes no sense on an integer row, as there is no function to call.
  const TOptionDef func_arg_on_int[] = {
      {"x", OPT_TYPE_INT, OPT_FUNC_ARG, {.dst_ptr = nullptr}, "x", nullptr, {nullptr}},
      {nullptr, OPT_TYPE_FUNC, 0, {nullptr}, nullptr, nullptr, {nullptr}}};
  EXPECT_DEATH(check_options(perfile_without_kind), "CmdUtils");
  EXPECT_DEATH(check_options(func_arg_on_int), "CmdUtils");
  // Runs in this process, so an inconsistent row added to the test table would end the whole
  // program here.
  check_options(TestOptions());  // the test table is consistent
}

}  // namespace
}  // namespace quillon::qopt
