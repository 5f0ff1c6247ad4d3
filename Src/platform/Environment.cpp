#include "Environment.h"

#include <cstdlib>

namespace quillon {
inline namespace Environment {

void SetEnvironmentVariable(const std::string &Name, const std::string &Value) {
  if (Value.empty())
    unsetenv(Name.c_str());
  else
    setenv(Name.c_str(), Value.c_str(), 1);
}

}  // namespace Environment
}  // namespace quillon
