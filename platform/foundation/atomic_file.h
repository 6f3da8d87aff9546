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

// A regular file of at most maxBytes, read a piece at a time (for readers that never hold a long
// file whole). Opened without blocking: a FIFO or a device is refused as not a regular file.
class BoundedFile {
 public:
  BoundedFile(const std::string& path, std::size_t maxBytes);
  ~BoundedFile();
  BoundedFile(const BoundedFile&) = delete;
  BoundedFile& operator=(const BoundedFile&) = delete;

  // False (error() says why, in one line) when the file could not be opened or is refused.
  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  // The size when opened.
  std::size_t size() const { return size_; }
  // Up to size bytes into buffer; 0 at the end; -1 (why set) when reading fails or the file has
  // grown past the bound.
  std::ptrdiff_t read(char* buffer, std::size_t size, std::string* why);
  // Back to the first byte of the same file, even when its path names another one by now.
  bool rewind();

 private:
  std::string path_;
  std::size_t maxBytes_;
  std::size_t size_ = 0;
  std::size_t taken_ = 0;
  int fd_ = -1;
  std::string error_;
};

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
