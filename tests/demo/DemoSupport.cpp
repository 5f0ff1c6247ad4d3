/*
 * Drives the window by answering its dialogs through hooks, clicking its buttons and handling the
 * application's events on the calling thread. What a run did is read back from the log and the
 * enabled buttons, so StartAndWait rests on LogCountPrefix and RunUntil. An Application must exist
 * before events can be handled.
 */
#include "DemoSupport.h"

#include <cstdio>

#include "FFBaseComponent.h"
#include "Forms.h"
#include "Startup.h"

namespace demotest {

using namespace quillon;

int RunWindow(int argc, char **argv, const std::function<int(TfrmVantor &)> &ABody) {
  SetDemoMallocPolicy();
  StartFoundation();
  FFBaseComponentStart();
  int rc;
  {
    TApplication app(argc, argv);
    SetMessageBoxHook([](const std::string &Text, const std::string &Caption, uint32_t) {
      std::fprintf(stderr, "[%s] %s\n", Caption.c_str(), Text.c_str());
      return IDOK;
    });
    TfrmVantor form;
    app.SetMainForm(&form);
    form.Show();
    rc = ABody(form);
    form.Close();
    SetMessageBoxHook(nullptr);
  }
  CallTerminateProcs();
  StopFoundation();
  return rc;
}

void PickInput(TfrmVantor &AForm, const std::string &AFileName) {
  SetOpenDialogHook([&](TOpenDialog &D) {
    D.SetFileName(AFileName);
    return true;
  });
  AForm.btnOpen->Click();
  SetOpenDialogHook(nullptr);
}

// There is no time limit: a condition that stays false keeps this looping.
void RunUntil(const std::function<bool()> &ADone) {
  while (!ADone()) Application->HandleMessage();
}

bool StartAndWait(TfrmVantor &AForm) {
  const int before = LogCountPrefix(AForm, "***Ready to go!");
  AForm.btnStart->Click();
  // The log may hold ready lines of earlier runs, so only a grown count shows that this click
  // added a task.
  if (LogCountPrefix(AForm, "***Ready to go!") == before) return false;
  RunUntil([&] { return AForm.btnOpen->Enabled(); });
  return true;
}

bool LogHasLine(const TfrmVantor &AForm, const std::string &ALine) {
  for (int i = 0; i < AForm.mmoLog->LineCount(); ++i)
    if (AForm.mmoLog->Lines(i) == ALine) return true;
  return false;
}

int LogCountPrefix(const TfrmVantor &AForm, const std::string &APrefix) {
  int n = 0;
  for (int i = 0; i < AForm.mmoLog->LineCount(); ++i)
    if (AForm.mmoLog->Lines(i).rfind(APrefix, 0) == 0) ++n;
  return n;
}

}  // namespace demotest
