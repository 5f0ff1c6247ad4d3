// The test program's environment: the foundation started, the FFmpeg
// libraries of the build loaded and the components' module started.
#pragma once

namespace qtest {
bool RegisterComponentsEnvironment();
}
