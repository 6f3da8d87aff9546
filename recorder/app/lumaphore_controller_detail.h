// Helpers the main controller's files share: UTF-8 cuts and paths (the recording-name rule is
// recorder/capture/values/recording_name.h).
#pragma once

#include <cstddef>
#include <string>

namespace app::controller_detail {

inline constexpr const char* kAutoNameFieldText = "<<auto>>";

// Cuts text to at most maxChars characters and maxBytes bytes, at a character boundary.
std::string truncateUtf8(const std::string& text, std::size_t maxChars, std::size_t maxBytes);
std::string joinPath(const std::string& folder, const std::string& name);

}  // namespace app::controller_detail
