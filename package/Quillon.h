// Quillon's foundation library: library loading and entry-point binding, the
// log worker, text and process utilities, the format registry, audio output,
// the memory protocol, picture effects, the command-line option machinery and
// the transcoder's shared records, threads and queues.
//
// Every module keeps its own namespace inside namespace quillon, inline, so
// that a name can be written with its module (quillon::FFLoad::TFFLoader) or
// without it (quillon::TFFLoader). FFmpeg's entry points are variables of
// namespace quillon named like the C functions; call them from inside that
// namespace or qualified (quillon::av_log).
#pragma once

#include "QuillonModules.h"
