// Drives the demo's window through one RGB-to-GIF conversion of the file it
// is given, as a user would with its buttons, then prints the log and the
// path of the GIF. scripts/run.sh runs it offscreen on machines without a
// display.
#include <cstdio>
#include <filesystem>

#include "DemoSupport.h"
#include "VantorFrm.h"

int main(int argc, char **argv) {
  using namespace quillon;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <media file>\n", argv[0]);
    return 2;
  }
  const std::string input = std::filesystem::absolute(argv[1]).string();
  return demotest::RunWindow(argc, argv, [&](TfrmVantor &form) {
    demotest::PickInput(form, input);
    form.rdoRGB->Click();
    form.chkGif->SetChecked(true);
    const std::string gif = NewOutputFileName(input, ".gif");
    const bool started = form.btnStart->Enabled() && demotest::StartAndWait(form);
    std::fputs(form.mmoLog->Text().c_str(), stdout);
    if (started && std::filesystem::exists(gif)) {
      std::printf("\nGIF written: %s\n", gif.c_str());
      return 0;
    }
    std::fprintf(stderr, "\nno GIF was written\n");
    return 1;
  });
}
