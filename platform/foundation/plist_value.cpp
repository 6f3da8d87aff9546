/*
 * Holds one property-list value in a variant and gives typed access to it: exact getters return a
 * value only when the stored alternative matches, while the to* conversions coerce across kinds
 * and fall back to zero, false or empty. Integers above the int64 range are stored as uint64, and
 * every other integer as int64. A dictionary is a vector of key/value pairs kept in insertion
 * order with linear lookup. Lookups that miss return one shared null value instead of inserting
 * anything.
 */
#include "platform/foundation/plist.h"

#include "platform/foundation/numbers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform {

const PlistValue& plistNull() {
  // One static null outlives every caller, so a reference to it stays valid after a lookup misses.
  static const PlistValue null;
  return null;
}

PlistDate PlistDate::now() {
  using namespace std::chrono;
  // Seconds since 1970 as a double, keeping the sub-second fraction.
  return PlistDate{duration<double>(system_clock::now().time_since_epoch()).count()};
}

// ---- dictionary

PlistDictionary::PlistDictionary(std::initializer_list<Entry> entries) {
  // Goes through set, so a repeated key keeps its first position and takes the later value.
  for (const auto& e : entries) set(e.first, e.second);
}

const PlistValue* PlistDictionary::find(std::string_view key) const {
  // Linear scan in insertion order, so each lookup costs time proportional to the entry count.
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

PlistValue* PlistDictionary::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

const PlistValue& PlistDictionary::operator[](std::string_view key) const {
  const PlistValue* v = find(key);
  // A missing key yields the shared null and adds no entry.
  return v ? *v : plistNull();
}

void PlistDictionary::set(std::string key, PlistValue value) {
  // An existing key is overwritten in place and keeps its position; only new keys are appended at
  // the end.
  if (PlistValue* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool PlistDictionary::remove(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<std::string> PlistDictionary::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

// Dictionaries compare as maps: the same keys with equal values, whatever their order.
bool PlistDictionary::operator==(const PlistDictionary& other) const {
  // Keys stay unique because set replaces existing ones, so equal sizes plus every key found means
  // the key sets match.
  if (entries_.size() != other.entries_.size()) return false;
  for (const auto& e : entries_) {
    const PlistValue* v = other.find(e.first);
    if (!v || !(*v == e.second)) return false;
  }
  return true;
}

// ---- value

PlistValue::PlistValue(unsigned long i) : PlistValue(static_cast<unsigned long long>(i)) {}
PlistValue::PlistValue(unsigned long long i) {
  // Example: 5 is stored as int64, while 2^63 goes to uint64, so integer() returns nullopt for it.
  if (i > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
    v_ = static_cast<std::uint64_t>(i);
  else
    v_ = static_cast<std::int64_t>(i);
}

PlistValue::Type PlistValue::type() const {
  // Both integer alternatives report Integer; isUnsignedInteger tells them apart.
  switch (v_.index()) {
    case 0: return Type::Null;
    case 1: return Type::String;
    case 2:
    case 3: return Type::Integer;
    case 4: return Type::Real;
    case 5: return Type::Boolean;
    case 6: return Type::Date;
    case 7: return Type::Data;
    case 8: return Type::Array;
    default: return Type::Dictionary;
  }
}

std::optional<PlistDate> PlistValue::date() const {
  if (auto d = std::get_if<PlistDate>(&v_)) return *d;
  return std::nullopt;
}

std::optional<std::int64_t> PlistValue::integer() const {
  if (auto i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<std::uint64_t> PlistValue::unsignedInteger() const {
  if (auto u = std::get_if<std::uint64_t>(&v_)) return *u;
  // A non-negative int64 also reads as unsigned, so 7 gives 7 and -1 gives nullopt.
  if (auto i = std::get_if<std::int64_t>(&v_); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::optional<double> PlistValue::real() const {
  if (auto d = std::get_if<double>(&v_)) return *d;
  // Integers widen to double here, and those above 2^53 may round.
  if (auto i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  return std::nullopt;
}

std::optional<bool> PlistValue::boolean() const {
  if (auto b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::int64_t PlistValue::toInt64() const {
  if (auto i = std::get_if<std::int64_t>(&v_)) return *i;
  // The uint64 alternative only holds values above INT64_MAX, so it saturates.
  if (std::holds_alternative<std::uint64_t>(v_)) return std::numeric_limits<std::int64_t>::max();
  if (auto d = std::get_if<double>(&v_)) {
    // NaN and infinities convert to 0.
    if (!std::isfinite(*d)) return 0;
    // Doubles at or beyond ±2^63 saturate, because casting them to int64 would overflow.
    if (*d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (*d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*d);
  }
  if (auto b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  if (auto s = std::get_if<std::string>(&v_)) return longLongValue(*s);
  return 0;
}

int PlistValue::toInt() const {
  const std::int64_t v = toInt64();
  // Clamps to the int range, so 3e9 becomes INT_MAX.
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

double PlistValue::toDouble() const {
  // Non-finite reals read as 0.0, the same as in toInt64.
  if (auto d = std::get_if<double>(&v_)) return std::isfinite(*d) ? *d : 0.0;
  if (auto i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (auto b = std::get_if<bool>(&v_)) return *b ? 1.0 : 0.0;
  if (auto s = std::get_if<std::string>(&v_)) return doubleValue(*s);
  return 0.0;
}

bool PlistValue::toBool() const {
  if (auto b = std::get_if<bool>(&v_)) return *b;
  if (auto i = std::get_if<std::int64_t>(&v_)) return *i != 0;
  // A stored uint64 is always above INT64_MAX and therefore never zero.
  if (std::holds_alternative<std::uint64_t>(v_)) return true;
  // NaN counts as false even though it compares unequal to zero.
  if (auto d = std::get_if<double>(&v_)) return *d != 0.0 && !std::isnan(*d);
  if (auto s = std::get_if<std::string>(&v_)) return boolValue(*s);
  return false;
}

std::string PlistValue::toString() const {
  if (auto s = std::get_if<std::string>(&v_)) return *s;
  if (auto i = std::get_if<std::int64_t>(&v_)) return std::to_string(*i);
  if (auto u = std::get_if<std::uint64_t>(&v_)) return std::to_string(*u);
  if (auto d = std::get_if<double>(&v_)) return formatDouble(*d);
  // Booleans print as "1" and "0"; null, dates, data, arrays and dictionaries give an empty
  // string.
  if (auto b = std::get_if<bool>(&v_)) return *b ? "1" : "0";
  return {};
}

const PlistValue& PlistValue::operator[](std::string_view key) const {
  // Any value that is not a dictionary yields null, so a chain of lookups ends in null at its
  // first miss.
  if (auto d = dictionary()) return (*d)[key];
  return plistNull();
}

// Variant equality requires the same alternative, so an integer 5 and a real 5.0 compare unequal.
bool PlistValue::operator==(const PlistValue& other) const { return v_ == other.v_; }

}  // namespace platform
