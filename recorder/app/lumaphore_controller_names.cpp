// The main controller's recording names and the paths of a take's files.
#include "recorder/app/lumaphore_controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QString>
#include <cerrno>
#include <ctime>
#include <fmt/format.h>

#include "platform/foundation/log_sink.h"
#include "platform/net/bonjour.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/lumaphore_controller_detail.h"
#include "recorder/app/lumaphore_defaults.h"
#include "recorder/automation/remote_command_interpreter.h"
#include "recorder/automation/scheduling/globals.h"
#include "recorder/automation/telnet_command.h"
#include "recorder/capture/engine/capture_format.h"
#include "recorder/capture/proxy/proxy_transcoder.h"
#include "recorder/capture/engine/sg_audio.h"
#include "recorder/capture/engine/sg_video.h"
#include "recorder/capture/values/take_checks.h"
#include "recorder/capture/values/recording_name.h"
#include "recorder/timecode/serial_vtr_controller.h"

namespace app {

namespace controller_detail {

std::string truncateUtf8(const std::string& text, std::size_t maxChars, std::size_t maxBytes) {
  std::size_t chars = 0, end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (i + len > text.size() || i + len > maxBytes || chars + 1 > maxChars) break;
    i += len;
    ++chars;
    end = i;
  }
  return text.substr(0, end);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace controller_detail

using namespace controller_detail;

// ---------------------------------------------------------------------------------------------
// Names and paths

bool LumaphoreController::isValidRecordingName(const std::string& name) { return capture::isValidRecordingName(name); }

std::string LumaphoreController::sanitisedNameComponent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ':' || c == '/' || c == '\\' || c == '.') out.push_back('-');
    else if (u < 0x20 || u == 0x7F) continue;
    else out.push_back(c);
  }
  return out;
}

std::string LumaphoreController::hostName() const {
  if (options_.hostName) return options_.hostName();
  // Avahi's name, as the publication uses it; else the system's.
  if (const auto avahi = platform::bonjourHostName()) return *avahi;
  return QHostInfo::localHostName().toStdString();
}

std::string LumaphoreController::serverName() const {
  if (tcpServer_) {
    const std::string published = tcpServer_->publisher().name();
    if (!published.empty()) return published;
    return tcpServer_->chooseServiceName(hostName());
  }
  return defaults_->stringForKey(kBonjourCustomNameKey);
}

std::string LumaphoreController::automaticName(std::chrono::system_clock::time_point when) const {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::string name = fmt::format("{:04d}-{:02d}-{:02d} {:02d}h{:02d}m{:02d}s - {}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sanitisedNameComponent(serverName()));
  return truncateUtf8(name, capture::kMaxRecordingNameCharacters, capture::kMaxRecordingNameBytes);
}

std::string LumaphoreController::movieExtension(const capture::RecordingDestination& destination) const {
  if (!destination.isReferenceKind()) return "mov";
  std::string ext = defaults_->stringForKey(kReferenceFilesExtensionKey);
  // The extension is part of a file name: one plain component, short enough for the room the
  // recording-name rule leaves it.
  if (ext.empty() || ext.size() > capture::kMaxMovieExtensionBytes ||
      ext.find_first_of(std::string_view("/\0", 2)) != std::string::npos || ext == "." || ext == "..")
    ext = "ref";
  return ext;
}

std::optional<std::string> LumaphoreController::generateMovieFilePathForRecording(const std::string& name,
                                                                                  bool eraseExisting,
                                                                                  std::size_t destinationIndex,
                                                                                  std::string* reason) {
  const auto& list = settings_.destinationsArray();
  if (destinationIndex >= list.size() || !list[destinationIndex]) return std::nullopt;
  const capture::RecordingDestination& destination = *list[destinationIndex];
  const std::string ext = "." + movieExtension(destination);
  // Checked again now: a folder checked when it was set may since have been replaced (by a link
  // into a system folder, say). The folder is held open from here on and every file of the take is
  // made in it, so the folder checked is the folder written. Past the bound no destination gets a
  // file.
  std::string refusal;
  std::shared_ptr<capture::CheckedFolder> folder;
  if (destinationIndex >= capture::kMaxDestinations)
    refusal = fmt::format("a take has at most {} destinations", capture::kMaxDestinations);
  else
    folder = capture::CheckedFolder::open(destination.folderPath(), &refusal);
  if (!folder) {
    if (reason) *reason = refusal;
    return std::nullopt;
  }
  // A file this take has already reserved for an earlier destination (two destinations in one
  // folder) is never taken for an old file: the name is numbered on, as without erasing.
  auto reservedByThisTake = [this](const struct stat& st) {
    for (const auto& other : reservedFiles_)
      if (other.device == st.st_dev && other.inode == st.st_ino) return true;
    return false;
  };
  // The first free name among Take, Take 1, Take 2 …, reserved at once so that nothing else takes
  // it before the writer opens it. In erase mode the first name not of this take is used, an
  // older file of that name deleted (or moved to the trash) first.
  std::string base = name;
  for (int counter = 1; counter <= 1000000; ++counter) {
    const std::string file = base + ext;
    struct stat st {};
    const bool exists = folder->status(file, &st);
    if (!exists || !reservedByThisTake(st)) {
      if (eraseExisting && exists && S_ISREG(st.st_mode) && folder->removeFile(file, st.st_dev, st.st_ino) != 0) {
        if (!QFile::moveToTrash(QString::fromStdString(folder->filePath(file))))
          platform::writeProblemToLogf("Could not delete or move to the trash: {}", folder->filePath(file));
      }
      const int fd = folder->createFile(file, O_WRONLY, 0644);
      if (fd >= 0) {
        struct stat made {};
        ::fstat(fd, &made);
        ::close(fd);
        reservedFiles_.push_back({folder, file, made.st_dev, made.st_ino});
        return folder->filePath(file);
      }
      if (fd != -EEXIST || eraseExisting) {
        if (reason) *reason = std::system_category().message(-fd);
        return std::nullopt;
      }
    }
    base = fmt::format("{} {}", name, counter);
  }
  return std::nullopt;
}

void LumaphoreController::removeLastReservedFile() {
  if (reservedFiles_.empty()) return;
  const auto& file = reservedFiles_.back();
  struct stat st {};
  if (file.folder->status(file.name, &st) && S_ISREG(st.st_mode) && st.st_size == 0)
    file.folder->removeFile(file.name, file.device, file.inode);
  reservedFiles_.pop_back();
}

void LumaphoreController::removeReservedFiles() {
  // Files reserved for a recording that did not start: removed when still the empty files made.
  while (!reservedFiles_.empty()) removeLastReservedFile();
}

}  // namespace app
