// The base of every component of the pack (encoder, decoder, logger, frame
// output adapter): the pack's version and edition and the read and write
// time-outs that each task's I/O interrupt callbacks use. The module also
// masks the processor's floating-point exceptions for the application and, at
// start-up, fills the product line and copyright notice that the FFmpeg
// banner prints.
#pragma once

#include <string>

#include "Classes.h"

namespace quillon {
inline namespace FFBaseComponent {

// The pack's version and edition.
inline constexpr const char *CComponentVersion = "10.5a";
inline constexpr const char *CComponentEdition = "Kelvara Linux64 Edition";

class TFFBaseComponent : public TComponent {
 public:
  explicit TFFBaseComponent(TComponent *AOwner = nullptr);
  ~TFFBaseComponent() override = default;
  TFFBaseComponent(const TFFBaseComponent &) = delete;
  TFFBaseComponent &operator=(const TFFBaseComponent &) = delete;

  TComponent *Owner() const { return FOwner; }

  // A design-time text only; it has no effect.
  const std::string &About() const { return FAbout; }
  void SetAbout(const std::string &Value) { FAbout = Value; }
  // Read only: "10.5a".
  const std::string &Version() const { return FVersion; }
  // The long product name, a blank and the edition name.
  const std::string &Edition() const { return FEdition; }

  // Milliseconds; read and open time-out, and write time-out, handed to each
  // task. Components with tasks override the setters to pass values on.
  int ReadTimeout() const { return FReadTimeout; }
  virtual void SetReadTimeout(int AValue);
  int WriteTimeout() const { return FWriteTimeout; }
  virtual void SetWriteTimeout(int AValue);

 protected:
  TComponent *FOwner;
  std::string FAbout;
  std::string FVersion;
  std::string FEdition;
  int FReadTimeout = 30000;
  int FWriteTimeout = 30000;
};

// Masks all floating-point exceptions of the calling thread: the x87 control
// word becomes $133F (all six exceptions masked, 64-bit precision, round to
// nearest) and SSE's MXCSR masks the same six exceptions with round to
// nearest. Calls nest through a process-wide counter: only the first one
// changes the control words.
void MaskFPUExceptions();
// How many times MaskFPUExceptions has been called.
int MaskFPUExceptionsCount();

// The module's start (once, after the foundation's start): fills
// ORVANE_COMPONENT with the edition and version, and ORVANE_COPYRIGHT with
// the notice that fits the system locale's language.
void FFBaseComponentStart();

// The notice for a locale name such as "zh_CN.UTF-8" or "en_US": the one
// naming the second company for Chinese, else the maker's.
std::string CopyrightNoticeForLocale(const std::string &ALocale);

}  // namespace FFBaseComponent
}  // namespace quillon
