// The shared library's export module: its outside interface is every module
// of the foundation, linked in whole.
#include "Quillon.h"
