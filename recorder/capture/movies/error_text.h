#pragma once
// The system's text of an error number, safe on any thread.
#include <cstring>
#include <string>

namespace capture {

inline std::string errorText(int errorNumber) {
  char buffer[256];
  // The GNU strerror_r returns the text (which may not be in the buffer).
  return std::string(strerror_r(errorNumber, buffer, sizeof buffer));
}

}  // namespace capture
