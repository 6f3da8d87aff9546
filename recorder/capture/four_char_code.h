#pragma once
// Four-character codes as the capture engine uses them: codec types, property classes and ids.
#include <cstdint>
#include <string>
#include <string_view>

namespace capture {

// 'abcd' as a 32-bit value, first character in the high byte; 0 for text not 4 bytes long.
constexpr std::uint32_t fourCC(std::string_view s) {
  if (s.size() != 4) return 0;
  return (std::uint32_t(static_cast<unsigned char>(s[0])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(s[1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[2])) << 8) | std::uint32_t(static_cast<unsigned char>(s[3]));
}

// The four characters of a code, high byte first (bytes are kept as they are).
inline std::string fourCCString(std::uint32_t code) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(code >> 24);
  s[1] = static_cast<char>(code >> 16);
  s[2] = static_cast<char>(code >> 8);
  s[3] = static_cast<char>(code);
  return s;
}

}  // namespace capture
