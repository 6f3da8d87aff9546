#pragma once
// Access to the component properties of an audio channel, keyed by class and id ('audr'/'frmt',
// 'audr'/'clay' …). The audio channel wrapper implements it over the capture layer; the
// capture-format dictionaries and the audio settings read through it.
#include <cstddef>
#include <cstdint>

namespace capture {

class AudioPropertyAccess {
 public:
  virtual ~AudioPropertyAccess() = default;

  // Type, size in bytes and flags of a property; each out pointer may be null. Returns a status
  // (0 = success).
  virtual std::int32_t getPropertyInfoWithClass(std::uint32_t propClass, std::uint32_t propId, std::uint32_t* type,
                                                std::uint32_t* size, std::uint32_t* flags) = 0;
  // Copies at most size bytes of the value to address and tells how many were written.
  virtual std::int32_t getPropertyWithClass(std::uint32_t propClass, std::uint32_t propId, std::size_t size,
                                            void* address, std::size_t* sizeUsed) = 0;
  virtual std::int32_t setPropertyWithClass(std::uint32_t propClass, std::uint32_t propId, std::size_t size,
                                            const void* address) = 0;
};

}  // namespace capture
