#pragma once
// Unique identifiers for clips, recordings and scheduled events.
#include <string>

namespace platform {

class GenerateUniqueID {
 public:
  // A new random UUID as 32 upper-case hexadecimal digits in groups of 8-4-4-4-12 with hyphens,
  // e.g. "3F2504E0-4F89-41D3-9A0C-0305E82C3301".
  static std::string generateUniqueID();
};

}  // namespace platform
