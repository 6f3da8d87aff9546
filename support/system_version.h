#pragma once
// Which generation of the operating system is running, as the support case and the plug-in
// loader ask it. The generations are those of the Mac system the recorder grew up on; on Linux
// every query answers as on the newest generation.
#include <optional>
#include <string>

namespace support {

// The ordinal of a platform framework version number: only the whole part counts.
// Above 1265 gives 5, above 1264 gives 4, above 1186 gives 3, above 1137 gives 2, above 1037 gives 1,
// else 0.
unsigned systemGenerationForFrameworkVersion(double frameworkVersion);

// The running system's generation: 5 on Linux.
unsigned systemGeneration();

// The user-visible version text of the running system, read from an os-release file
// ("PRETTY_NAME", else "NAME" and "VERSION_ID"); nullopt when nothing can be read.
std::optional<std::string> systemVersionString();
std::optional<std::string> systemVersionStringFromOsRelease(const std::string& path);

}  // namespace support
