#pragma once
// Whole-file reads with a size bound and atomic whole-file writes: the new contents go to a
// temporary file in the same folder, which is flushed to disk and then renamed over the target,
// so a reader sees either the old file or the new one, never a partial file.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Reads a regular file of at most maxBytes; nullopt (with a one-line reason) otherwise.
std::optional<std::string> readFileBounded(const std::string& path, std::size_t maxBytes,
                                           std::string* error = nullptr);

// Replaces path with bytes; the file gets exactly the given mode (umask does not apply).
bool writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode,
                         std::string* error = nullptr);

// The same with the contents made piece by piece (a large file is never held whole): produce
// hands each piece, in order, to write, which returns false once writing failed (produce may then
// stop early).
using FilePieces = std::function<void(const std::function<bool(std::string_view)>& write)>;
bool writeFileAtomically(const std::string& path, const FilePieces& produce, unsigned mode,
                         std::string* error = nullptr);

}  // namespace platform
