// Text between the application and FFmpeg. Both sides use UTF-8 here: the
// conversions validate, so what reaches either side is well-formed UTF-8
// (an invalid sequence becomes U+FFFD). File names are the exception: on
// this system a file name is a byte string, and it passes unchanged so that
// any existing file can be named.
//
// Also: opening files and reading environment variables under UTF-8 names,
// with the allocation rules of FFmpeg's own helpers (buffers from avutil,
// released with av_free).
#pragma once

#include <cstdio>
#include <string>

namespace quillon {
inline namespace FFUTF8 {

// Application text to UTF-8 for FFmpeg.
std::string velda2ffmpeg(const std::string &S);
// FFmpeg's UTF-8 text to application text; nullptr gives "".
std::string ffmpeg2velda(const char *S);
std::string ffmpeg2velda(const std::string &S);
// A file name from FFmpeg; nullptr gives "".
std::string velda_filename(const char *S);
// The form of a file name that FFmpeg is given.
std::string ffmpeg_filename(const std::string &S);

// Decoding of log lines: short lines whose characters are all below U+0100
// are taken code point by code point (through avutil's av_utf8_decode when
// it is bound); any other line is decoded as UTF-8. Invalid sequences
// become U+FFFD either way. nullptr gives "".
std::string my_utf8_decode(const char *S);

// UTF-16 to UTF-8 into a new buffer from av_malloc_array: 0, or -1 when the
// buffer cannot be allocated (or avutil is not bound). *Filename is nullptr
// when the text cannot be converted (unpaired surrogate).
int wchartoutf8(const char16_t *FilenameW, char **Filename);
// UTF-8 to UTF-16 into a new buffer from av_calloc, the same way: 0 or -1;
// *FilenameW is nullptr when the text is not valid UTF-8.
int utf8towchar(const char *FilenameUTF8, char16_t **FilenameW);

// The value of an environment variable as a new UTF-8 buffer, or nullptr
// (not set, name or value not valid UTF-8, or no memory). Release it with
// freeenv_utf8.
char *getenv_utf8(const char *Name);
void freeenv_utf8(char *Var);

// Opens Path with the C runtime's fopen Mode. A path that is not valid
// UTF-8 is still opened, as the byte string it is; a mode that is not valid
// UTF-8 gives nullptr.
FILE *fopen_utf8(const char *Path, const char *Mode);

}  // namespace FFUTF8
}  // namespace quillon
