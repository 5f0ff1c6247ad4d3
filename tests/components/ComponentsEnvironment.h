// The test program's environment: the foundation started, the FFmpeg
// libraries of the build loaded, the components' module started and the raw
// frame muxers registered.
#pragma once

namespace qtest {
bool RegisterComponentsEnvironment();
}
