// The demo's helpers: the input name on the command line, the output name
// beside the input, the web link and the read-only packet stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "MyUtils.h"
#include "TestSupport.h"
#include "VantorFrm.h"

using namespace quillon;

TEST(DemoHelpers, AnyInputNameReachesTheEngineAsOneArgument) {
  const std::string names[] = {
      "/media/clip.mp4",
      "/media/with blanks/a b.mp4",
      "/media/quote\"inside.mp4",
      "/media/ends with backslash\\",
      "/media/two\\\\\"quotes\"\".mp4",
      "/media/\\\"odd\\\\\\\".mkv",
      "/media/ümlaut ダ.mkv",
      "/media/a\" -f rawrgb -y /tmp/x \"b.mp4",
  };
  for (const std::string &name : names) {
    const std::string line = "-i " + QuoteCmdLineArg(name) + " -s 320x240 12345";
    char **argv = nullptr;
    std::vector<std::string> args;
    parse_cmdline(line, argv, [&](int argc, char **av) {
      for (int i = 0; i < argc; ++i) args.emplace_back(av[i]);
      return 0;
    });
    std::free(argv);
    EXPECT_EQ(args, (std::vector<std::string>{"-i", name, "-s", "320x240", "12345"})) << line;
  }
}

TEST(DemoHelpers, TheOutputNameTakesTheFirstFreeNumber) {
  qtest::TempDir dir;
  const std::string clip = dir.File("clip.mp4");
  EXPECT_EQ(NewOutputFileName(clip, ".gif"), dir.File("clip_(new).gif"));
  std::ofstream(dir.File("clip_(new).gif")) << "x";
  EXPECT_EQ(NewOutputFileName(clip, ".gif"), dir.File("clip_(new_1).gif"));
  // A folder or a dangling link takes the name too: nothing there is
  // written through.
  std::filesystem::create_directory(dir.File("clip_(new_1).gif"));
  std::filesystem::create_symlink(dir.File("nowhere"), dir.File("clip_(new_2).gif"));
  EXPECT_EQ(NewOutputFileName(clip, ".gif"), dir.File("clip_(new_3).gif"));
  // Only the file name's own extension goes.
  std::filesystem::create_directory(dir.File("a.b"));
  EXPECT_EQ(NewOutputFileName(dir.File("a.b/noext"), ".gif"), dir.File("a.b/noext_(new).gif"));
}

TEST(DemoHelpers, TheWebLinkNamesTheProgram) {
  // The test program is test_demo: nothing to remove or replace.
  EXPECT_EQ(WebLinkSuffix(), "/?from=exe_" + ChangeFileExt(ExeFile(), ""));
  EXPECT_EQ(WebLinkSuffix(), "/?from=exe_test_demo");
}

TEST(DemoHelpers, ThePacketStreamReadsABufferItDoesNotOwnAndRefusesWrites) {
  char data[] = "abcdef";
  TMyMemoryStream s;
  s.AttachBuffer(data, 6);
  char out[4] = {};
  EXPECT_EQ(s.Read(out, 3), 3);
  EXPECT_STREQ(out, "abc");
  s.AttachBuffer(data + 4, 2);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Size(), 2);
  try {
    s.Write("x", 1);
    FAIL() << "a write went through";
  } catch (const EStreamError &e) {
    EXPECT_EQ(e.Message(), "Read only");
  }
  EXPECT_STREQ(data, "abcdef");
}
