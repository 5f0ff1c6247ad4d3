// One argument written so that the engine's command-line splitter gives it
// back unchanged: always in double quotes, each quote escaped, and a run of
// backslashes doubled where a quote (or the closing quote) follows it.
#pragma once

#include <string>
#include <vector>

namespace qtest {

inline std::string QuoteArgument(const std::string &arg) {
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  return out + '"';
}

// The arguments as one command line that the splitter gives back unchanged.
inline std::string CommandLine(const std::vector<std::string> &args) {
  std::string line;
  for (const std::string &a : args) line += (line.empty() ? "" : " ") + QuoteArgument(a);
  return line;
}

}  // namespace qtest
