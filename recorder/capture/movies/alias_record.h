#pragma once
// The alias record a reference movie keeps for its source movie (its data reference).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace capture {

// The alias record of `targetPath` as seen from `aliasFilePath` (the reference movie): the file's
// name, its absolute path and the directory levels from the alias's folder up to the folders'
// common ancestor (nlvlFrom, counting the alias's own folder) and from there down to the target
// (nlvlTo, counting the target's name). Nothing when the paths are not absolute.
std::optional<std::vector<std::uint8_t>> aliasRecord(const std::string& targetPath, const std::string& aliasFilePath);

}  // namespace capture
