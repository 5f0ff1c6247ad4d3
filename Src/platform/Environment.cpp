/*
 * Sets variables of the process and works out the user's language from the locale variables,
 * reading them afresh on each call.
 */
#include "Environment.h"

#include <algorithm>
#include <cstdlib>

namespace quillon {
inline namespace Environment {

void SetEnvironmentVariable(const std::string &Name, const std::string &Value) {
  if (Value.empty())
    unsetenv(Name.c_str());
  else
    setenv(Name.c_str(), Value.c_str(), 1);
}

std::string SystemLocale() {
  for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *v = std::getenv(name);
    if (v && *v) return v;
  }
  return std::string();
}

std::string SystemLocaleLanguage() {
  std::string lang = SystemLocale();
  // Without a separator find_first_of gives npos, the largest size_t, so min keeps the whole name.
  lang.resize(std::min(lang.size(), lang.find_first_of("_.@")));
  for (char &c : lang)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return lang;
}

}  // namespace Environment
}  // namespace quillon
