#pragma once
// String-to-number conversions with the rules of the Mac string class's intValue, doubleValue
// and boolValue, always in the C locale whatever the process locale is: leading white space is
// skipped, an optional sign is read, digits are taken up to the first other character, and text
// without a number gives 0. Infinities and NaN are never produced (they give 0).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

int intValue(std::string_view text);              // saturates at INT_MIN / INT_MAX
std::int64_t longLongValue(std::string_view text); // saturates at INT64_MIN / INT64_MAX
double doubleValue(std::string_view text);        // decimal only; "inf", "nan" and hex give 0
bool boolValue(std::string_view text);            // Y, y, T, t or a digit 1-9 after sign and zeros

// Strict forms for input that must be a number and nothing else (surrounding white space allowed).
std::optional<std::int64_t> parseInteger(std::string_view text);
std::optional<double> parseFiniteDouble(std::string_view text);

// Shortest text that reads back to the same double, in the C locale ("0.5", "25", "29.97").
std::string formatDouble(double value);

}  // namespace platform
