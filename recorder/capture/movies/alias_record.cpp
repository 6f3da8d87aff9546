/*
 * Builds the bytes of an alias record for a target file, as seen from an alias file. Both paths
 * are split into components to count directory levels, and a colon-separated path is built from
 * the target's components. The inode of the target's folder is read from the file system. The
 * fixed fields are written, then tagged extra entries and an end marker, and the record's size is
 * patched in last.
 */
#include "recorder/capture/movies/alias_record.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/media/bytes.h"

namespace capture {

using platform::media::ByteWriter;
using platform::media::fourCC;

namespace {

// Empty pieces are dropped, so "/a//b/" gives {"a", "b"}.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Each entry is a tag, the text's unpadded length and the text, then one zero byte when the length
// is odd, so the next entry starts at an even offset.
void extra(ByteWriter& w, std::uint16_t type, const std::string& text) {
  w.u16(type);
  w.u16(std::uint16_t(text.size()));
  w.bytes(text.data(), text.size());
  if (text.size() & 1) w.u8(0);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> aliasRecord(const std::string& targetPath, const std::string& aliasFilePath) {
  if (targetPath.empty() || targetPath[0] != '/' || aliasFilePath.empty() || aliasFilePath[0] != '/')
    return std::nullopt;
  const auto target = components(targetPath);
  auto aliasDir = components(aliasFilePath);
  if (target.empty() || aliasDir.empty()) return std::nullopt;
  // Removing the alias's own file name leaves the folders it lies in.
  aliasDir.pop_back();
  std::size_t common = 0;
  while (common < aliasDir.size() && common + 1 < target.size() && aliasDir[common] == target[common]) ++common;
  const std::uint16_t levelsFrom = std::uint16_t(aliasDir.size() - common + 1);
  const std::uint16_t levelsTo = std::uint16_t(target.size() - common);

  const std::string volume = "/";
  std::string hfsPath = volume;
  for (const auto& c : target) {
    std::string name = c;
    // Colons separate the components of this path, so any colon inside a name becomes a slash. For
    // example, "/a/b" gives "/:a:b".
    std::replace(name.begin(), name.end(), ':', '/');
    hfsPath += ":" + name;
  }
  struct stat st {};
  std::uint32_t parentID = 0;
  std::string parent = targetPath.substr(0, targetPath.rfind('/'));
  // The parent of "/x" is the empty string, so "/" is looked up instead. The parent ID stays 0
  // when `stat` fails.
  if (::stat(parent.empty() ? "/" : parent.c_str(), &st) == 0) parentID = std::uint32_t(st.st_ino);

  ByteWriter w(512);
  w.u32(0);  // user type
  w.u16(0);  // record size, patched below
  w.u16(2);  // version
  w.u16(0);  // kind: file
  w.pascalString(volume, 28);
  w.u32(0);                // volume created
  w.u16(0x482B);           // volume signature 'H+'
  w.u16(0);                // fixed disk
  w.u32(parentID);
  w.pascalString(target.back(), 64);
  w.u32(0);                // file number: not kept, the path decides
  w.u32(0);                // file created
  w.fourcc(fourCC("MooV"));
  w.fourcc(fourCC("TVOD"));
  w.u16(levelsFrom);
  w.u16(levelsTo);
  w.u32(0);                // volume attributes
  w.u16(0);                // volume file-system id
  w.zeros(10);
  extra(w, 0, target.size() >= 2 ? target[target.size() - 2] : volume);  // parent folder's name
  extra(w, 2, hfsPath);                                                    // absolute path
  extra(w, 0x12, targetPath);                                              // POSIX path
  extra(w, 0x13, "/");                                                     // mount point
  w.u16(0xFFFF);
  w.u16(0);
  auto bytes = w.take();
  // The total size goes big-endian into the two bytes after the 4-byte user type.
  bytes[4] = std::uint8_t(bytes.size() >> 8);
  bytes[5] = std::uint8_t(bytes.size());
  return bytes;
}

}  // namespace capture
