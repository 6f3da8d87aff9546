#pragma once
// The capture layer's log lines. By default they go to standard error; the application points
// them at its own log. Lines that report a fault the user must see start with "!".
#include <functional>
#include <string>
#include <string_view>

namespace platform::media {

using LogFunction = std::function<void(std::string_view line)>;
void setLogFunction(LogFunction function);  // empty function: back to standard error
void log(std::string_view line);

}  // namespace platform::media
