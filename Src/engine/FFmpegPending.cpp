// Temporary stand-ins for the engine routines whose modules are still to
// come, so that the engine builds and links while it grows. Each stand-in
// fails the way a missing feature should (AVERROR(ENOSYS)); a free routine
// does nothing, since nothing it would free can exist yet. Every module that
// lands deletes its own stand-ins from this file.
#include <cstring>

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFmpeg.h"
#include "FFmpegDemux.h"
#include "FFmpegEnc.h"
#include "FFmpegMuxInit.h"
#include "FFmpegSched.h"

namespace quillon {



}  // namespace quillon
