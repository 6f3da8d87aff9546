/*
 * Lenient readers take the longest numeric prefix after leading white space; they give 0 for no
 * number and saturate on overflow. Strict parsers trim both ends and succeed only when the whole
 * text is one number. Both double paths pass text through decimalPrefix before std::from_chars, so
 * "inf", "nan" and hex never reach it. Character tests are hand-written ASCII checks so that
 * results do not depend on the process locale.
 */
#include "platform/foundation/numbers.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>

namespace platform {
namespace {

// Unlike std::isspace, this test ignores the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view skipSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = skipSpace(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Leading decimal number: [sign] digits [. digits] [e [sign] digits], the longest valid prefix.
std::string_view decimalPrefix(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    std::size_t j = i + 1, frac = 0;
    while (j < s.size() && isDigit(s[j])) ++j, ++frac;
    // A dot is taken only with a digit on at least one side: "5." and ".5" are kept, while a lone
    // "." gives no number.
    if (digits + frac > 0) { i = j; digits += frac; }
  }
  // Text that is only a sign or only a dot, such as "+" or ".", has no digits and gives an empty
  // prefix.
  if (digits == 0) return {};
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    std::size_t exp = 0;
    while (j < s.size() && isDigit(s[j])) ++j, ++exp;
    // An exponent counts only with at least one digit, so "2e+x" gives the prefix "2".
    if (exp > 0) i = j;
  }
  return s.substr(0, i);
}

}  // namespace

std::int64_t longLongValue(std::string_view text) {
  std::string_view s = skipSpace(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::int64_t value = 0;
  for (char c : s) {
    if (!isDigit(c)) break;
    const int d = c - '0';
    if (!negative) {
      // value*10+d stays at or below the maximum exactly when value <= (max-d)/10, so the test
      // runs before the multiply. For example, "9223372036854775808" returns INT64_MAX.
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::numeric_limits<std::int64_t>::max();
      value = value * 10 + d;
    } else {
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::numeric_limits<std::int64_t>::min();
      // Negative values are built downward, so "-9223372036854775808" reaches INT64_MIN without
      // negating. Integer division rounds toward zero, which for the negative bound above is the
      // ceiling this test needs.
      value = value * 10 - d;
    }
  }
  return value;
}

int intValue(std::string_view text) {
  const std::int64_t v = longLongValue(text);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

double doubleValue(std::string_view text) {
  std::string_view s = decimalPrefix(skipSpace(text));
  if (s.empty()) return 0.0;
  // from_chars does not accept a leading '+', but it does read '-'.
  if (s[0] == '+') s.remove_prefix(1);
  double value = 0.0;
  const auto result = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // Too large: the platform gives the largest finite value of the sign; too small gives 0.
    std::string_view mantissa = s;
    const bool negative = !mantissa.empty() && mantissa[0] == '-';
    const auto e = s.find_first_of("eE");
    // A missing exponent or one without '-' means the value is too large: "1e400" gives the
    // largest double. A negative exponent means it is too small: "1e-400" gives 0.
    const bool hugeExponent = e != std::string_view::npos && s.size() > e + 1 && s[e + 1] != '-';
    if (hugeExponent || e == std::string_view::npos)
      return negative ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
    return 0.0;
  }
  if (result.ec != std::errc() || !std::isfinite(value)) return 0.0;
  return value;
}

bool boolValue(std::string_view text) {
  std::string_view s = skipSpace(text);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  while (!s.empty() && s[0] == '0') s.remove_prefix(1);
  if (s.empty()) return false;
  const char c = s[0];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::string_view s = trim(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto result = std::from_chars(s.data(), s.data() + s.size(), value);
  // The parse must consume the whole string, so "12abc" and values beyond int64 give nullopt.
  if (result.ec != std::errc() || result.ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<double> parseFiniteDouble(std::string_view text) {
  std::string_view s = trim(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Requiring the decimal prefix to cover the whole text rejects trailing junk and the forms
  // from_chars would otherwise read, such as "inf".
  if (s.empty() || decimalPrefix(s).size() != s.size()) return std::nullopt;
  double value = 0.0;
  const auto result = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (result.ec != std::errc() || result.ptr != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string formatDouble(double value) {
  // Non-finite values give "0", matching the readers, which never produce them.
  if (!std::isfinite(value)) return "0";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace platform
