// Start and end of the foundation's modules, from one place and in a fixed
// order, never from the order of static initialisation. A program calls
// StartFoundation once on its main thread before it uses the foundation and
// StopFoundation once at the end.
#pragma once

namespace quillon {
inline namespace Startup {

// Starts the modules: the utilities, the SDL binding, the option modules,
// then the loader module (FFLoader and the log worker).
void StartFoundation();
// Ends them in the reverse order. Libraries stay loaded.
void StopFoundation();

}  // namespace Startup
}  // namespace quillon
