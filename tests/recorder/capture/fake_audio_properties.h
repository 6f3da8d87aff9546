/*
 * Stands in for an audio channel's property access in tests, keeping each property as raw bytes
 * under its (class, id) key. Tests fill values with put or channelLayoutBytes, and can make the
 * info call report a different size through claimedSizes or return flags. The code under test then
 * reads through the get calls, and its writes are checked afterwards in sets. A set both records
 * the write and replaces the stored value, so later gets and info calls see it.
 */
#pragma once
// An audio channel's property store for tests: values kept as bytes by (class, id).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "recorder/capture/engine/audio_property_access.h"

namespace capture::testing {

class FakeAudioProperties : public AudioPropertyAccess {
 public:
  using Key = std::pair<std::uint32_t, std::uint32_t>;

  std::map<Key, std::vector<std::uint8_t>> values;
  std::map<Key, std::uint32_t> claimedSizes;  // what the info call reports, when not the real size
  std::map<Key, std::uint32_t> flags;
  // Every set call in order with its bytes, kept even after a later set overwrites the value.
  std::vector<std::pair<Key, std::vector<std::uint8_t>>> sets;

  template <class T>
  void put(std::uint32_t cls, std::uint32_t id, const T& value) {
    // Copies the object as it lies in memory, so multi-byte values are stored in host order.
    std::vector<std::uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &value, sizeof(T));
    values[{cls, id}] = std::move(b);
  }

  std::int32_t getPropertyInfoWithClass(std::uint32_t cls, std::uint32_t id, std::uint32_t* type,
                                        std::uint32_t* size, std::uint32_t* outFlags) override {
    auto it = values.find({cls, id});
    // A key never put or set gives -2195 and leaves every output untouched.
    if (it == values.end()) return -2195;
    if (type) *type = 0;
    if (size) {
      auto c = claimedSizes.find({cls, id});
      *size = c != claimedSizes.end() ? c->second : static_cast<std::uint32_t>(it->second.size());
    }
    if (outFlags) {
      auto f = flags.find({cls, id});
      *outFlags = f != flags.end() ? f->second : 0;
    }
    return 0;
  }

  std::int32_t getPropertyWithClass(std::uint32_t cls, std::uint32_t id, std::size_t size, void* address,
                                    std::size_t* sizeUsed) override {
    auto it = values.find({cls, id});
    if (it == values.end()) return -2195;
    // Copies the smaller of the caller's size and the stored size; a shorter stored value leaves
    // the rest of the buffer unwritten, and sizeUsed tells how much was copied.
    const std::size_t n = std::min(size, it->second.size());
    std::memcpy(address, it->second.data(), n);
    if (sizeUsed) *sizeUsed = n;
    return 0;
  }

  std::int32_t setPropertyWithClass(std::uint32_t cls, std::uint32_t id, std::size_t size,
                                    const void* address) override {
    std::vector<std::uint8_t> b(static_cast<const std::uint8_t*>(address),
                                static_cast<const std::uint8_t*>(address) + size);
    sets.emplace_back(Key{cls, id}, b);
    values[{cls, id}] = std::move(b);
    return 0;
  }
};

// A channel layout in host order: tag, bitmap, count, then 20 bytes per description.
inline std::vector<std::uint8_t> channelLayoutBytes(std::uint32_t tag, const std::vector<std::uint32_t>& labels,
                                                    std::optional<std::uint32_t> count = std::nullopt) {
  // A 12-byte head plus 20 bytes per label, so two labels give 52 bytes. The bitmap at bytes 4 to
  // 7 stays zero, and each description holds only its label in its first 4 bytes.
  std::vector<std::uint8_t> b(12 + 20 * labels.size(), 0);
  // The count can differ from the descriptions present, for example 3 with only two labels.
  const std::uint32_t n = count.value_or(static_cast<std::uint32_t>(labels.size()));
  std::memcpy(b.data(), &tag, 4);
  std::memcpy(b.data() + 8, &n, 4);
  for (std::size_t i = 0; i < labels.size(); ++i) std::memcpy(b.data() + 12 + 20 * i, &labels[i], 4);
  return b;
}

}  // namespace capture::testing
