// The frames the GIF benchmarks measure on: FFmpeg's testsrc2 at the demo's
// size and at 1080p, clean and with temporal noise (more like camera video).
#pragma once

struct Source {
  int Width, Height;
  const char *Filter;
  const char *Label;
};

inline const Source kSources[] = {
    {320, 240, "testsrc2=size=320x240:rate=25", "320x240 testsrc2"},
    {320, 240, "testsrc2=size=320x240:rate=25,noise=alls=24:allf=t", "320x240 noisy"},
    {1920, 1080, "testsrc2=size=1920x1080:rate=25", "1920x1080 testsrc2"},
    {1920, 1080, "testsrc2=size=1920x1080:rate=25,noise=alls=24:allf=t", "1920x1080 noisy"},
};
