// Driving the demo's window without a user: the open dialog answered with a
// given file, and the event loop run until a condition holds.
#pragma once

#include <functional>
#include <string>

#include "VantorFrm.h"

namespace demotest {

// A program that drives the demo as the demo runs: the demo's malloc policy,
// the foundation and the components started, an application whose message
// boxes go to standard error, and the window shown; ABody drives it and its
// result is the program's. Everything is stopped again in reverse order.
int RunWindow(int argc, char **argv, const std::function<int(quillon::TfrmVantor &)> &ABody);
// Clicks "Input" with the open dialog answering AFileName.
void PickInput(quillon::TfrmVantor &AForm, const std::string &AFileName);
// Handles events until ADone holds.
void RunUntil(const std::function<bool()> &ADone);
// Clicks "Start" and, when the task was added, handles events until the
// all-done event has put the buttons back. False when nothing started.
bool StartAndWait(quillon::TfrmVantor &AForm);
// Whether the log holds a line equal to ALine / starting with APrefix.
bool LogHasLine(const quillon::TfrmVantor &AForm, const std::string &ALine);
int LogCountPrefix(const quillon::TfrmVantor &AForm, const std::string &APrefix);

}  // namespace demotest
