// VantorDemo: the demo program. One window (TfrmVantor) over the engine, the
// components and the GIF codec, with the FFmpeg libraries loaded from the
// "LibAV" folder beside the program.
#include "FFBaseComponent.h"
#include "Forms.h"
#include "Startup.h"
#include "VantorFrm.h"

int main(int argc, char **argv) {
  using namespace quillon;
  SetDemoMallocPolicy();
  StartFoundation();
  FFBaseComponentStart();
  int rc;
  {
    TApplication app(argc, argv);
    TfrmVantor frmVantor;
    app.SetMainForm(&frmVantor);
    rc = app.Run();
  }
  CallTerminateProcs();
  StopFoundation();
  return rc;
}
