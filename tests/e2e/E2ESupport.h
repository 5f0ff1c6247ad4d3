// Shared pieces of the end-to-end tests: the engine loaded once per program,
// tasks made from argument lists, the run's random seed, clips made with
// lavfi, and what ffprobe reads back from an output.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FFmpeg.h"

namespace e2e {

// The seed of this run's random instants: QUILLON_E2E_SEED when set, else a
// fresh one; printed once so that a failing run can be replayed.
uint32_t Seed();
// A generator for one test, drawn from the run's seed and the test's salt.
std::mt19937 Rng(uint32_t salt);
// A whole number read from the environment, or fallback.
int EnvInt(const char *name, int fallback);

// The arguments as one command line in the syntax ParseOptions splits.
std::string CommandLine(const std::vector<std::string> &args);

// A parsed task; fails the test (null result) when parsing fails.
std::unique_ptr<quillon::TCustomFFmpeg> Parsed(const std::vector<std::string> &args);

// Runs the arguments through one task in the foreground; true when it
// finished.
bool RunToEnd(const std::vector<std::string> &args);

// Clips made once per program run, in a folder of their own.
// A 20 s 320x240 25 fps mpeg4 video with an AAC sine track, in Matroska.
const std::string &LongMkv();

// What ffprobe reads back.
struct Probe {
  bool readable = false;           // ffprobe opened it and found a stream
  std::string error;               // ffprobe's complaint when not
  double duration = -1;            // the container's duration, -1 when unknown
  double end = 0;                  // the end of the last packet (pts + duration), seconds
  std::map<int, std::vector<std::string>> packets;  // per stream: "pts,size" in file order
};
Probe ProbeFile(const std::string &file);

// The lines in the build's ffmpeg complains of when decoding the whole file
// (empty: it decoded cleanly).
std::string DecodeErrors(const std::string &file);

}  // namespace e2e
