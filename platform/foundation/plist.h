#pragma once
// Property-list values: the data model of user defaults, bundle information, the remote-control
// property-list replies and every object's dictionary form. Keeps the distinctions a property
// list makes (integer vs real vs boolean, date, data) and the key order of dictionaries.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class PlistValue;

using PlistArray = std::vector<PlistValue>;

struct PlistData {
  std::vector<std::uint8_t> bytes;
  bool operator==(const PlistData&) const = default;
};

// A point in time, as seconds since 1970-01-01 00:00:00 UTC (may be fractional).
struct PlistDate {
  double secondsSince1970 = 0.0;
  static PlistDate now();
  bool operator==(const PlistDate&) const = default;
};

// A dictionary that keeps its keys in insertion order; setting an existing key keeps its place.
class PlistDictionary {
 public:
  using Entry = std::pair<std::string, PlistValue>;

  PlistDictionary() = default;
  PlistDictionary(std::initializer_list<Entry> entries);

  const PlistValue* find(std::string_view key) const;
  PlistValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value for key, or a null value when absent.
  const PlistValue& operator[](std::string_view key) const;
  void set(std::string key, PlistValue value);
  bool remove(std::string_view key);
  // These five are defined below PlistValue: they need it complete (clang refuses them here).
  void clear();

  std::size_t size() const;
  bool empty() const;
  std::vector<std::string> keys() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;

  bool operator==(const PlistDictionary& other) const;

 private:
  std::vector<Entry> entries_;
};

class PlistValue {
 public:
  enum class Type { Null, String, Integer, Real, Boolean, Date, Data, Array, Dictionary };

  PlistValue() = default;
  PlistValue(std::string s) : v_(std::move(s)) {}
  PlistValue(const char* s) : v_(std::string(s)) {}
  PlistValue(std::string_view s) : v_(std::string(s)) {}
  PlistValue(bool b) : v_(b) {}
  PlistValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  PlistValue(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  PlistValue(long i) : v_(static_cast<std::int64_t>(i)) {}
  PlistValue(long long i) : v_(static_cast<std::int64_t>(i)) {}
  PlistValue(unsigned long i);
  PlistValue(unsigned long long i);
  PlistValue(double d) : v_(d) {}
  PlistValue(PlistDate d) : v_(d) {}
  PlistValue(PlistData d) : v_(std::move(d)) {}
  PlistValue(PlistArray a) : v_(std::move(a)) {}
  PlistValue(PlistDictionary d) : v_(std::move(d)) {}

  Type type() const;
  bool isNull() const { return type() == Type::Null; }
  bool isString() const { return type() == Type::String; }
  bool isInteger() const { return type() == Type::Integer; }
  bool isReal() const { return type() == Type::Real; }
  bool isNumber() const { return isInteger() || isReal(); }
  bool isBoolean() const { return type() == Type::Boolean; }
  bool isDate() const { return type() == Type::Date; }
  bool isData() const { return type() == Type::Data; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }
  // An integer above INT64_MAX (kept as unsigned 64-bit).
  bool isUnsignedInteger() const { return std::holds_alternative<std::uint64_t>(v_); }

  // Exact accessors: a pointer to the stored value when it has that type, else null.
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const PlistArray* array() const { return std::get_if<PlistArray>(&v_); }
  PlistArray* array() { return std::get_if<PlistArray>(&v_); }
  const PlistDictionary* dictionary() const { return std::get_if<PlistDictionary>(&v_); }
  PlistDictionary* dictionary() { return std::get_if<PlistDictionary>(&v_); }
  const PlistData* data() const { return std::get_if<PlistData>(&v_); }
  std::optional<PlistDate> date() const;
  std::optional<std::int64_t> integer() const;   // only for Integer values that fit in int64
  std::optional<std::uint64_t> unsignedInteger() const;  // Integer values >= 0
  std::optional<double> real() const;            // Real or Integer values
  std::optional<bool> boolean() const;           // only for Boolean values

  // The platform's lenient conversions, as user defaults and key-value coding apply them:
  // numbers and booleans convert among themselves (true = 1), strings are read with the
  // intValue/doubleValue/boolValue rules; anything else gives 0, false or "".
  std::int64_t toInt64() const;
  int toInt() const;
  double toDouble() const;
  bool toBool() const;
  // Strings as they are; numbers in the C locale ("25", "29.97"); booleans "1"/"0".
  std::string toString() const;

  // Convenience for dictionaries: the value for key (null when this is not a dictionary).
  const PlistValue& operator[](std::string_view key) const;

  bool operator==(const PlistValue& other) const;

 private:
  std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool, PlistDate, PlistData,
               PlistArray, PlistDictionary>
      v_;
};

inline void PlistDictionary::clear() { entries_.clear(); }
inline std::size_t PlistDictionary::size() const { return entries_.size(); }
inline bool PlistDictionary::empty() const { return entries_.empty(); }
inline std::vector<PlistDictionary::Entry>::const_iterator PlistDictionary::begin() const { return entries_.begin(); }
inline std::vector<PlistDictionary::Entry>::const_iterator PlistDictionary::end() const { return entries_.end(); }

// The shared null value returned by lookups that find nothing.
const PlistValue& plistNull();

}  // namespace platform
