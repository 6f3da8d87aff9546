/*
 * Maps framework version numbers to system generations, and reads the distribution's name and
 * version from an os-release file.
 */
#include "support/system_version.h"

#include <cmath>
#include <fstream>
#include <map>

namespace support {

unsigned systemGenerationForFrameworkVersion(double frameworkVersion) {
  // 1265.7 floors to 1265, which is not above 1265 but is above 1264, so it gives 4; 1266.0 gives
  // 5.
  const double whole = std::floor(frameworkVersion);
  if (whole > 1265) return 5;
  if (whole > 1264) return 4;
  if (whole > 1186) return 3;
  if (whole > 1137) return 2;
  if (whole > 1037) return 1;
  return 0;
}

unsigned systemGeneration() { return 5; }

std::optional<std::string> systemVersionStringFromOsRelease(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // Comment lines and lines without '=' are skipped. A value in matching quotes loses them, and
    // a key seen twice keeps its last value.
    if (eq == std::string::npos || line.empty() || line[0] == '#') continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    fields[line.substr(0, eq)] = value;
  }
  if (auto it = fields.find("PRETTY_NAME"); it != fields.end() && !it->second.empty()) return it->second;
  std::string text = fields["NAME"];
  // NAME="Distro" with VERSION_ID="12" gives "Distro 12", and either one alone is used as it
  // stands.
  if (!fields["VERSION_ID"].empty()) text += (text.empty() ? "" : " ") + fields["VERSION_ID"];
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> systemVersionString() {
  if (auto v = systemVersionStringFromOsRelease("/etc/os-release")) return v;
  return systemVersionStringFromOsRelease("/usr/lib/os-release");
}

}  // namespace support
