#pragma once
// Type-checked reads of property-list values: a value of another type, or a number that is not
// finite or does not fit, reads as nothing.
#include "platform/foundation/plist.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace console::plistread {

// Integers, reals and booleans (true = 1).
inline std::optional<double> number(const platform::PlistValue& v) {
  if (v.isBoolean()) return *v.boolean() ? 1.0 : 0.0;
  if (v.isUnsignedInteger()) return static_cast<double>(*v.unsignedInteger());
  if (!v.isNumber()) return std::nullopt;
  const auto d = v.real();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

inline std::optional<bool> flag(const platform::PlistValue& v) {
  const auto d = number(v);
  if (!d) return std::nullopt;
  return *d != 0.0;
}

inline std::optional<std::uint32_t> unsigned32(const platform::PlistValue& v) {
  const auto d = number(v);
  if (!d || *d < 0.0 || *d > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  return static_cast<std::uint32_t>(*d);
}

inline std::optional<std::string> text(const platform::PlistValue& v) {
  if (const std::string* s = v.string()) return *s;
  return std::nullopt;
}

}  // namespace console::plistread
