// The demo's memory over many conversions: one window under the demo
// program's allocator policy, driven through its own buttons as a user would,
// converts one clip N times in one process, the output kinds taking turns,
// and prints the resident size after the conversions asked about.
// bench/demo-memory.sh makes the clip and runs it.
//
//   demo_memory <clip> <conversions> <kinds> <report after>...
//     kinds: the output kinds the conversions cycle through, one letter
//     each: R (RGB with the GIF box), H (H264), J (JPG), Y (YUV)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "DemoSupport.h"
#include "VantorFrm.h"

namespace {

// VmRSS (KiB) and the thread count of this process.
void ReadStatus(long &RssKiB, int &Threads) {
  std::ifstream in("/proc/self/status");
  std::string key;
  RssKiB = -1;
  Threads = -1;
  while (in >> key) {
    if (key == "VmRSS:")
      in >> RssKiB;
    else if (key == "Threads:")
      in >> Threads;
    in.ignore(1 << 16, '\n');
  }
}

}  // namespace

int main(int argc, char **argv) {
  using namespace quillon;
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <clip> <conversions> <kinds: R|H|J|Y...> <report after>...\n", argv[0]);
    return 2;
  }
  const std::string input = std::filesystem::absolute(argv[1]).string();
  const int count = std::atoi(argv[2]);
  const std::string kinds = argv[3];
  std::set<int> reportAfter;
  for (int i = 4; i < argc; ++i) reportAfter.insert(std::atoi(argv[i]));
  if (count <= 0 || kinds.empty() || kinds.find_first_not_of("RHJY") != std::string::npos) {
    std::fprintf(stderr, "demo_memory: bad arguments\n");
    return 2;
  }
  const std::string gif = NewOutputFileName(input, ".gif");

  return demotest::RunWindow(argc, argv, [&](TfrmVantor &form) {
    demotest::PickInput(form, input);
    for (int n = 1; n <= count; ++n) {
      switch (kinds[(n - 1) % kinds.size()]) {
        case 'R':
          form.rdoRGB->Click();
          form.chkGif->SetChecked(true);
          break;
        case 'H': form.rdoH264->Click(); break;
        case 'J': form.rdoJPG->Click(); break;
        case 'Y': form.rdoYUV->Click(); break;
      }
      if (!form.btnStart->Enabled() || !demotest::StartAndWait(form)) {
        std::fprintf(stderr, "demo_memory: conversion %d did not start\n", n);
        return 1;
      }
      // Each GIF goes under the first name, so that the folder does not fill.
      std::filesystem::remove(gif);
      if (reportAfter.count(n)) {
        long rss;
        int threads;
        ReadStatus(rss, threads);
        std::printf("after %d: %.1f MB resident, %d threads\n", n, rss / 1024.0, threads);
        std::fflush(stdout);
      }
    }
    return 0;
  });
}
