#pragma once
// The linker symbol of the capture layer's idle call (platform::media::Grabber::idle()) in the
// output of `nm --defined-only`, which a perf user-space probe times; empty when it is not there.
#include <sstream>
#include <string>

namespace bench {

inline std::string idleCallSymbol(const std::string& nmOutput) {
  const std::string idleCall = "5media7Grabber4idleEv";
  std::istringstream symbols(nmOutput);
  std::string line, symbol;
  while (std::getline(symbols, line))
    if (line.size() > idleCall.size() && line.find(" T ") != std::string::npos &&
        line.compare(line.size() - idleCall.size(), idleCall.size(), idleCall) == 0)
      symbol = line.substr(line.rfind(' ') + 1);
  return symbol;
}

}  // namespace bench
