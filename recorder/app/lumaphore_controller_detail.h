// Helpers the main controller's files share: UTF-8 cuts and the file operations behind reserving a
// take's files (the recording-name rule is recorder/capture/values/recording_name.h).
#pragma once

#include <cstddef>
#include <string>

namespace app::controller_detail {

inline constexpr const char* kAutoNameFieldText = "<<auto>>";

// Cuts text to at most maxChars characters and maxBytes bytes, at a character boundary.
std::string truncateUtf8(const std::string& text, std::size_t maxChars, std::size_t maxBytes);
bool isRegularFileNoFollow(const std::string& path);
// Creates path as a new empty file (never through a link, never over an existing file).
// 0 on success, else the errno value.
int reserveFile(const std::string& path);
std::string joinPath(const std::string& folder, const std::string& name);

}  // namespace app::controller_detail
