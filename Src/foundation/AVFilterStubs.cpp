/*
 * Applies the avfilter entry-point list to two local macros: one binds each variable under its own
 * name, the other sets it to nullptr.
 */
#include "AVFilterStubs.h"

#include "MyUtils.h"

namespace quillon {
inline namespace AVFilterStubs {

void AVFilterFixupStubs(const std::string &LibName, HMODULE Handle) {
#define QUILLON_BIND(name) FixupStub(LibName, Handle, #name, name, false);
  QUILLON_AVFILTER_ENTRY_POINTS(QUILLON_BIND)
#undef QUILLON_BIND
}

void AVFilterUnfixStubs() {
#define QUILLON_CLEAR(name) name = nullptr;
  QUILLON_AVFILTER_ENTRY_POINTS(QUILLON_CLEAR)
#undef QUILLON_CLEAR
}

}  // namespace AVFilterStubs
}  // namespace quillon
