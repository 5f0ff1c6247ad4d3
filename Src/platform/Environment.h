// The process environment.
#pragma once

#include <string>

namespace quillon {
inline namespace Environment {

// Sets a variable; an empty value removes it.
void SetEnvironmentVariable(const std::string &Name, const std::string &Value);

}  // namespace Environment
}  // namespace quillon
