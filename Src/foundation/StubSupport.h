// What the binding modules share: the declaration of one entry-point
// variable, named like its C function, typed T<name>Proc, nil until bound.
#pragma once

#include "DynLib.h"

#define QUILLON_DECLARE_ENTRY_POINT(name)  \
  using T##name##Proc = decltype(&::name); \
  inline T##name##Proc name = nullptr;
