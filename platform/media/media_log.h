#pragma once
// The capture layer's log lines. By default they go to the application log (the platform log
// sink); tests may catch them with setLogFunction.
#include <functional>
#include <string>
#include <string_view>

namespace platform::media {

using LogFunction = std::function<void(std::string_view line)>;
void setLogFunction(LogFunction function);  // empty function: back to standard error
void log(std::string_view line);
// A line that reports a fault the user must see (marked "!" in the application log).
void logProblem(std::string_view line);

}  // namespace platform::media
