// The process environment, and the system locale it names.
#pragma once

#include <string>

namespace quillon {
inline namespace Environment {

// Sets a variable; an empty value removes it.
void SetEnvironmentVariable(const std::string &Name, const std::string &Value);

// The system locale as the C library would take it for messages: LC_ALL,
// LC_MESSAGES, then LANG, the first that is set and not empty ("" when none
// is). Needs no library loaded.
std::string SystemLocale();
// The language of the system locale, lower-case: the locale's name up to
// '_', '.' or '@' ("zh" for "zh_CN.UTF-8"; "c" for "C").
std::string SystemLocaleLanguage();

}  // namespace Environment
}  // namespace quillon
