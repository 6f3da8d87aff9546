#pragma once
// Big-endian byte writing and reading for QuickTime structures (sample descriptions, atoms).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::media {

// A four-character code from its text, e.g. fourCC("tmcd"): the first character in the high
// byte; 0 for text not 4 bytes long.
constexpr std::uint32_t fourCC(std::string_view s) {
  if (s.size() != 4) return 0;
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
// The four characters of a code, high byte first (bytes are kept as they are).
std::string fourCCString(std::uint32_t code);

// Appends big-endian numbers to a growing byte vector. Atoms are written with beginAtom/endAtom,
// which leave room for the size and patch it once the content is known.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { data_.reserve(reserve); }

  void u8(std::uint8_t v) { data_.push_back(v); }
  void u16(std::uint16_t v) { std::uint8_t b[2] = {std::uint8_t(v >> 8), std::uint8_t(v)}; append(b, 2); }
  void u32(std::uint32_t v) {
    std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
    append(b, 4);
  }
  void u64(std::uint64_t v) { u32(std::uint32_t(v >> 32)); u32(std::uint32_t(v)); }
  void i16(std::int16_t v) { u16(std::uint16_t(v)); }
  void i32(std::int32_t v) { u32(std::uint32_t(v)); }
  void fourcc(std::uint32_t v) { u32(v); }
  void f64(double v) { std::uint64_t bits; std::memcpy(&bits, &v, 8); u64(bits); }
  // 16.16 fixed point (signed or unsigned as the caller's field is).
  void fixed32(double v) { u32(std::uint32_t(std::int64_t(v * 65536.0 + (v < 0 ? -0.5 : 0.5)))); }
  // 8.8 fixed point.
  void fixed16(double v) { u16(std::uint16_t(std::int32_t(v * 256.0 + (v < 0 ? -0.5 : 0.5)))); }
  void zeros(std::size_t n) { data_.insert(data_.end(), n, 0); }
  void bytes(const void* p, std::size_t n) { append(static_cast<const std::uint8_t*>(p), n); }
  void bytes(std::span<const std::uint8_t> s) { append(s.data(), s.size()); }
  // A Pascal string in a fixed field of `field` bytes (length byte included).
  void pascalString(const std::string& s, std::size_t field);

  std::size_t beginAtom(std::uint32_t type) {
    std::size_t at = data_.size();
    u32(0);
    u32(type);
    return at;
  }
  // Full atom: size, type, version and 24-bit flags.
  std::size_t beginFullAtom(std::uint32_t type, std::uint8_t version, std::uint32_t flags) {
    std::size_t at = beginAtom(type);
    u32((std::uint32_t(version) << 24) | (flags & 0xFFFFFF));
    return at;
  }
  // Patches the atom's size and returns it.
  std::size_t endAtom(std::size_t at) {
    std::size_t n = data_.size() - at;
    patch32(at, std::uint32_t(n));
    return n;
  }
  void patch32(std::size_t at, std::uint32_t v) {
    data_[at] = std::uint8_t(v >> 24);
    data_[at + 1] = std::uint8_t(v >> 16);
    data_[at + 2] = std::uint8_t(v >> 8);
    data_[at + 3] = std::uint8_t(v);
  }

  std::size_t size() const { return data_.size(); }
  const std::vector<std::uint8_t>& data() const { return data_; }
  std::vector<std::uint8_t>& data() { return data_; }
  std::vector<std::uint8_t> take() { return std::move(data_); }

 private:
  void append(const std::uint8_t* p, std::size_t n) { data_.insert(data_.end(), p, p + n); }
  std::vector<std::uint8_t> data_;
};

// Reads big-endian numbers; reading past the end sets failed() and yields zeros.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> s) : s_(s) {}
  std::uint8_t u8() { return take(1) ? s_[pos_ - 1] : 0; }
  std::uint16_t u16() { return take(2) ? std::uint16_t((s_[pos_ - 2] << 8) | s_[pos_ - 1]) : 0; }
  std::uint32_t u32() {
    if (!take(4)) return 0;
    const std::uint8_t* p = &s_[pos_ - 4];
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  }
  std::uint64_t u64() { std::uint64_t hi = u32(); return (hi << 32) | u32(); }
  std::int16_t i16() { return std::int16_t(u16()); }
  std::int32_t i32() { return std::int32_t(u32()); }
  double f64() { std::uint64_t b = u64(); double d; std::memcpy(&d, &b, 8); return d; }
  double ufixed32() { return u32() / 65536.0; }
  double fixed32() { return i32() / 65536.0; }
  std::string pascalString(std::size_t field);
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (!take(n)) return {};
    return s_.subspan(pos_ - n, n);
  }
  void skip(std::size_t n) { take(n); }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return s_.size() - pos_; }
  bool failed() const { return failed_; }

 private:
  bool take(std::size_t n) {
    if (failed_ || s_.size() - pos_ < n) { failed_ = true; return false; }
    pos_ += n;
    return true;
  }
  std::span<const std::uint8_t> s_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace platform::media
