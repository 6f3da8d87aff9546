/*
 * Builds one multicam FCPXML document from the recording settings that the gang's endpoints cached
 * after Record, and writes it into the export folder. The constructor reads the folder and the
 * overwrite policy from the defaults lookup. setServerInfo pairs each endpoint with its
 * RecordStart snapshot, and exportXMLWithMulticamOptions must run after it: it keeps only
 * endpoints whose settings are newer than the snapshot and complete, builds a single input cut
 * across the media, and passes a document generator to writeDocument. writeDocument writes a
 * hidden temporary file in the same folder and renames it into place, numbering the name unless
 * overwriting is on.
 */
#include "console/export/xml_exporter.h"

#include "console/export/export_log.h"
#include "console/export/final_cut_pro_x_utility.h"
#include "console/export/record_info.h"
#include "console/export/switch_event.h"

#include "platform/foundation/paths.h"

#include <QFileInfo>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace console {
namespace {

constexpr const char* kUntitled = "Untitled Recording";
constexpr std::size_t kMaxBaseNameBytes = 200;  // leaves room for " 12345" and ".fcpxml"

// Uses lstat rather than stat, so a dangling symbolic link still counts as a taken name and the
// numbering skips it.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The export file's name is one path component: no slash, no NUL, not "." or "..", and short
// enough for the file system (cut at a UTF-8 character boundary).
std::string safeBaseName(std::string name) {
  std::string out;
  for (char c : name)
    if (c != '/' && c != '\0') out += c;
  if (out.size() > kMaxBaseNameBytes) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut lands on a lead byte and
    // drops that whole character; a 3-byte character at bytes 199–201 leaves 199 bytes.
    std::size_t cut = kMaxBaseNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  // A name made only of slashes or NULs strips to empty and falls back to kUntitled, as do "." and
  // "..", which would name a folder.
  if (out.empty() || out == "." || out == "..") return kUntitled;
  return out;
}

// Writes data into a new private temporary file of the folder; returns its path, or empty.
std::string writeTemporary(const std::string& folder, const std::string& data) {
  // The temporary file sits in the target folder so the final rename stays within one file system;
  // the dot-name hides it meanwhile.
  std::string pattern = folder + "/.lumaphore-export-XXXXXX";
  // mkostemp replaces the XXXXXX, creates the file with owner-only mode, and O_CLOEXEC keeps the
  // descriptor out of child processes.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return {};
  const char* p = data.data();
  std::size_t left = data.size();
  bool ok = true;
  // Loops over short writes; EINTR retries, while an error or a zero-byte write fails the whole
  // file.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Widens the owner-only mode to 0644, and fsync makes the data durable before the rename exposes
  // the file.
  ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  // close comes first in the expression so it runs even when ok is already false, releasing the
  // descriptor on every path.
  ok = (::close(fd) == 0) && ok;
  // Any failure removes the partial temporary file, so the caller gets only an empty path.
  if (!ok) {
    ::unlink(pattern.c_str());
    return {};
  }
  return pattern;
}

// Moves the temporary file to path unless something exists there; false with errno EEXIST when
// the name is taken.
bool placeWithoutReplacing(const std::string& temporary, const std::string& path) {
  // RENAME_NOREPLACE checks the name and moves the file in one atomic step, so a file created
  // after the exists() probe is never overwritten.
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only the "not supported" errors fall back to link; EEXIST and others return with errno intact
  // for writeDocument.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  // File systems without the no-replace rename: a hard link also refuses an existing name.
  if (::link(temporary.c_str(), path.c_str()) != 0) return false;
  ::unlink(temporary.c_str());
  return true;
}

// Numbers, data and null values give none rather than text.
std::optional<std::string> textValue(const platform::PlistValue& v) {
  if (const std::string* s = v.string()) return *s;
  return std::nullopt;
}

}  // namespace

// Without a defaults function every key reads as a null value. A readable path goes through
// userPath; otherwise the Desktop or home folder is used. The bookmark is kept only when the value
// is data.
FinalCutProXMLExporter::FinalCutProXMLExporter(DefaultsLookup defaults) : defaults_(std::move(defaults)) {
  const auto lookup = [this](std::string_view key) { return defaults_ ? defaults_(key) : platform::PlistValue(); };
  eraseExistingXML_ = lookup("FCPXEraseExistingXML").toBool();
  if (const auto path = textValue(lookup("FCPXExportReadablePath"))) exportDirectoryPath_ = platform::userPath(*path);
  else exportDirectoryPath_ = defaultXMLExportURL();
  const platform::PlistValue bookmark = lookup("FCPExportBookmark");
  if (const auto* data = bookmark.data()) exportDirectoryBookmark_ = *data;
}

std::string FinalCutProXMLExporter::defaultXMLExportURL() {
  const std::string desktop = platform::xdgUserFolder("DESKTOP");
  if (QFileInfo(QString::fromStdString(desktop)).isDir()) return desktop;
  return platform::homeFolder();
}

// takeUnderWay stays false here, so a recorder whose later reply names the same clip is left out
// unless the caller sets it.
FinalCutProXMLExporter::RecordStart FinalCutProXMLExporter::RecordStart::of(const ExportEndpoint& endpoint) {
  RecordStart s;
  s.serial = endpoint.recordingSettingsSerial();
  if (const auto* settings = endpoint.recordingSettings()) s.clipUniqueID = textValue((*settings)["clipUniqueID"]);
  return s;
}

void FinalCutProXMLExporter::setServerInfo(std::vector<std::shared_ptr<ExportEndpoint>> endpoints,
                                           std::vector<RecordStart> atRecord) {
  serverInfo_ = std::move(endpoints);
  snapshots_ = std::move(atRecord);
  // Missing snapshots become defaults (serial 0, no clip) and extra ones are dropped, so
  // snapshots_[i] exists for every endpoint.
  snapshots_.resize(serverInfo_.size());
}

void FinalCutProXMLExporter::setServerInfo(std::vector<std::shared_ptr<ExportEndpoint>> endpoints) {
  std::vector<RecordStart> now;
  // A null endpoint still gets a default entry, so the indices line up.
  for (const auto& endpoint : endpoints) now.push_back(endpoint ? RecordStart::of(*endpoint) : RecordStart{});
  setServerInfo(std::move(endpoints), std::move(now));
}

bool FinalCutProXMLExporter::writeDocument(
    const std::string& folder, const std::string& baseName,
    const std::function<std::string(const std::optional<std::string>&)>& makeData,
    const std::optional<std::string>& projectName, std::string& path) {
  // n below 2 gives "base.fcpxml", otherwise "base n.fcpxml"; with Take.fcpxml and Take 2.fcpxml
  // present, the probe stops at n = 3.
  const auto pathFor = [&](unsigned long n) {
    return n < 2 ? fmt::format("{}/{}.fcpxml", folder, baseName) : fmt::format("{}/{} {}.fcpxml", folder, baseName, n);
  };
  unsigned long n = 1;
  // Overwrite mode skips probing and always targets the plain name.
  if (!eraseExistingXML_)
    while (exists(pathFor(n))) n = n < 2 ? 2 : n + 1;
  // The cap of 1000 bounds the retries when other writers keep taking the next name.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    path = pathFor(n);
    // Numbered files get the project name "base n", so the editing application sees distinct
    // projects; the plain name keeps the display name, which may be none.
    const std::optional<std::string> project =
        n < 2 ? projectName : std::optional<std::string>(fmt::format("{} {}", baseName, n));
    // The document is regenerated on each attempt because its project name depends on n.
    const std::string temporary = writeTemporary(folder, makeData(project));
    if (temporary.empty()) return false;
    if (eraseExistingXML_) {
      // A plain rename replaces any existing file at the path in one step.
      if (::rename(temporary.c_str(), path.c_str()) == 0) return true;
      ::unlink(temporary.c_str());
      return false;
    }
    if (placeWithoutReplacing(temporary, path)) return true;
    // Saves errno before unlink can change it.
    const int error = errno;
    ::unlink(temporary.c_str());
    if (error != EEXIST) return false;
    // Another file took the name meanwhile: take the next free number.
    do n = n < 2 ? 2 : n + 1;
    while (exists(pathFor(n)));
  }
  return false;
}

void FinalCutProXMLExporter::exportXMLWithMulticamOptions(const platform::PlistDictionary& options) {
  // Cleared first, so a failed export reports no written path.
  writtenPath_.clear();
  std::optional<std::string> failure;

  const std::optional<std::string> displayName = textValue(options["displayName"]);
  // A missing or empty display name becomes kUntitled for the file name, while projectName keeps
  // the raw value.
  const std::string baseName = safeBaseName(displayName && !displayName->empty() ? *displayName : kUntitled);
  const std::optional<std::string> projectName = displayName;
  const platform::PlistValue& isInterlaced = options["isInterlaced"];

  std::vector<std::unique_ptr<LMRecordInfo>> records;
  // Copied, not consumed: the lines reported before are repeated by every export.
  std::vector<std::string> leftOut = leftOutBefore_;
  for (std::size_t i = 0; i < serverInfo_.size(); ++i) {
    const auto& endpoint = serverInfo_[i];
    if (!endpoint) continue;
    const std::string name = endpoint->serverName();
    const platform::PlistDictionary* settings = endpoint->recordingSettings();
    const RecordStart& before = snapshots_[i];
    const auto clip = settings ? textValue((*settings)["clipUniqueID"]) : std::nullopt;
    // Left out when there are no settings, when the serial is not newer than at Record (serial 5
    // then and now), when there is no clip ID, or when the clip matches the one at Record and no
    // take was under way.
    if (!settings || endpoint->recordingSettingsSerial() <= before.serial || !clip ||
        (clip == before.clipUniqueID && !before.takeUnderWay)) {
      leftOut.push_back(fmt::format("{}: no recording settings of the new recording arrived", name));
      continue;
    }
    platform::PlistDictionary copy = *settings;
    // The recorder's own word on the scan, where it gives one, wins over the console's option.
    if (!isInterlaced.isNull() && !copy.find("isInterlaced")) copy.set("isInterlaced", isInterlaced);
    auto record = LMRecordInfo::fromDictionary(copy);
    if (!record->fileURLString()) {
      leftOut.push_back(fmt::format("{}: the recording settings name no recorded file", name));
      continue;
    }
    if (!record->angleID()) {
      leftOut.push_back(fmt::format("{}: the recording settings have no angle identifier", name));
      continue;
    }
    records.push_back(std::move(record));
  }
  for (const auto& line : leftOut) exportLog("Multicam XML export left out " + line, true);

  // The checks run in order, and the first failure is the one reported.
  if (records.empty()) {
    failure = "No Available Angle";
  } else if (!exists(exportDirectoryPath_)) {
    failure = fmt::format("Directory at path:'{}' does not exist", exportDirectoryPath_);
  } else if (::access(exportDirectoryPath_.c_str(), W_OK) != 0) {
    failure =
        "You do not have permission to write in the specified folder. To view or change permissions, select the "
        "item in the Finder and choose File > Get Info.";
  } else {
    FinalCutProXUtility::Records list;
    for (auto& r : records) list.push_back(r.get());
    FCPXMediaInfo* first = nullptr;
    FCPXMediaInfo* last = nullptr;
    FinalCutProXUtility::getFirstFCPXMediaInfo(first, last, list);

    // One input cut spans the first media's start to the last media's end, with video and audio
    // both on the first angle.
    SwitchEvent event;
    event.setStartTimeInSeconds(first->startTimeCodeInSeconds());
    event.setEndTimeInSeconds(last->endTimeCodeInSeconds());
    event.setEventType(SwitchEvent::kInputCut);
    event.setVideoAngleID(first->angleID());
    event.setAudioAngleID(first->angleID());
    const std::vector<SwitchEvent> angleChanges{event};
    const Angle audioAngle(first->angleID().value_or(std::string()), first->angleName().value_or(std::string()));
    // The sequence format comes from the first accepted record, not from the media chosen as
    // first.
    const VideoFormat& sequenceFormat = *records.front()->videoFormat();

    // Builds the document for whatever project name writeDocument picks for the chosen file name.
    const auto makeData = [&](const std::optional<std::string>& project) {
      std::string error;
      return FinalCutProXUtility::XMLEventDataWithLMRecordInfos(list, project, "1", baseName, angleChanges,
                                                                &audioAngle, {}, sequenceFormat,
                                                                "FFRenderFormatProRes422HQ", &error);
    };
    std::string path;
    const bool written = writeDocument(exportDirectoryPath_, baseName, makeData, projectName, path);
    // On failure, path holds the last name tried.
    exportLog(fmt::format("Export XML {} to file at path {}", written ? "Succeeded" : "Failed", path), !written);
    if (written) {
      writtenPath_ = path;
      // Left-out angles are reported only with a written file; a failed export sends only its
      // failure.
      if (!leftOut.empty() && delegate_) {
        std::string message;
        for (const auto& line : leftOut) message += (message.empty() ? "" : "\n") + line;
        delegate_->xmlExportLeftOutAngles(message);
      }
      if (defaults_ && defaults_("FCPXOpenXML").toBool())
        FinalCutProXUtility::openXMLDocumentWithFinalCutProX(path, textValue(defaults_("FCPXBundleIdentifier")));
    } else {
      failure = fmt::format("Failed to write file at path: {}", path);
    }
  }

  // At most one failure message reaches the delegate per export.
  if (failure && delegate_) delegate_->xmlExportFailedWithError(*failure);
}

}  // namespace console
