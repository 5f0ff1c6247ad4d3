// Drives the demo's window through one RGB-to-GIF conversion of the file it
// is given, as a user would with its buttons, then prints the log and the
// path of the GIF. scripts/run.sh runs it offscreen on machines without a
// display.
#include <cstdio>
#include <filesystem>

#include "DemoSupport.h"
#include "FFBaseComponent.h"
#include "Forms.h"
#include "Startup.h"
#include "VantorFrm.h"

int main(int argc, char **argv) {
  using namespace quillon;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <media file>\n", argv[0]);
    return 2;
  }
  const std::string input = std::filesystem::absolute(argv[1]).string();
  SetDemoMallocPolicy();
  StartFoundation();
  FFBaseComponentStart();
  int rc = 1;
  {
    TApplication app(argc, argv);
    SetMessageBoxHook([](const std::string &Text, const std::string &Caption, uint32_t) {
      std::fprintf(stderr, "[%s] %s\n", Caption.c_str(), Text.c_str());
      return IDOK;
    });
    TfrmVantor form;
    app.SetMainForm(&form);
    form.Show();
    demotest::PickInput(form, input);
    form.rdoRGB->Click();
    form.chkGif->SetChecked(true);
    const std::string gif = NewOutputFileName(input, ".gif");
    const bool started = form.btnStart->Enabled() && demotest::StartAndWait(form);
    std::fputs(form.mmoLog->Text().c_str(), stdout);
    if (started && std::filesystem::exists(gif)) {
      std::printf("\nGIF written: %s\n", gif.c_str());
      rc = 0;
    } else {
      std::fprintf(stderr, "\nno GIF was written\n");
    }
    form.Close();
    SetMessageBoxHook(nullptr);
  }
  CallTerminateProcs();
  StopFoundation();
  return rc;
}
