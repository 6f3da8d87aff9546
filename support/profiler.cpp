/*
 * Holds one support case: the customer's answers, the occurrence date, model name and system
 * profile, and copies the case's files into a support folder. standardSources works out where
 * those files live; the caller stores the result through sources(), and each copy method then
 * reads sources_ and occuredDate() on its own, skipping its part on any failure. The system
 * profile is gathered on a detached thread and handed back to the main thread, where alive_ tells
 * whether the Profiler still exists. Preferences go through withoutSecrets, which filters by
 * isSecretPreferenceKey.
 */
#include "support/profiler.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/plist_xml.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/task.h"
#include "support/crash_reporter.h"
#include "support/system_profile.h"

#include <QStandardPaths>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace support {

std::string supportValue(const SupportInformation& info, std::string_view key) {
  // Linear search; with duplicate keys the first one wins.
  for (const auto& [k, v] : info)
    if (k == key) return v;
  return {};
}

bool isSecretPreferenceKey(std::string_view key) {
  // The words the programs' secret keys are made of ("TelnetPassword", "TelnetPasswordHash",
  // "HelpDeskAPICredential", "DefaultBonjourPassword", "serverPassword" in the server records):
  // matching the words rather than a list of names also covers a key added later.
  static constexpr std::string_view words[] = {"password", "passwd", "hash", "salt", "credential", "token", "secret"};
  std::string lower(key);
  // Matching is case-insensitive and by substring: "TelnetPasswordHash" lowers to
  // "telnetpasswordhash", which contains "password", so any key containing one of the words counts
  // as secret.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(std::begin(words), std::end(words),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

platform::PlistValue withoutSecrets(platform::PlistValue value) {
  // Dictionary entries are filtered by key and their values cleaned recursively.
  if (auto* dict = value.dictionary()) {
    platform::PlistDictionary kept;
    for (const auto& [key, item] : *dict)
      if (!isSecretPreferenceKey(key)) kept.set(key, withoutSecrets(item));
    return kept;
  }
  // Array elements have no key, so none is dropped; each is only cleaned recursively.
  if (auto* array = value.array()) {
    platform::PlistArray kept;
    for (const auto& item : *array) kept.push_back(withoutSecrets(item));
    return kept;
  }
  return value;
}

Profiler::Sources Profiler::standardSources(const std::string& bundleName, std::vector<std::string> programNames,
                                            bool withActions) {
  Sources s;
  if (const auto defaults = platform::UserDefaults::standard()) s.preferencesFile = defaults->filePath();
  if (withActions) s.actionsFolder = platform::userPath("~/Library/Application Support/" + bundleName) + "/Actions";
  s.crashFolders = {crashReportFolder(bundleName)};
  // journald is used only when journalctl is found on the search path; otherwise the identifiers
  // stay empty and the rotated log files below are the only source.
  if (!QStandardPaths::findExecutable("journalctl").isEmpty()) s.journalIdentifiers = std::move(programNames);
  // Only the first of the two base logs that exists is used, thanks to the break.
  for (const char* base : {"/var/log/syslog", "/var/log/messages"}) {
    std::error_code ec;
    if (!fs::exists(base, ec)) continue;
    // Numbers run from 8 down to 0, so the list is oldest first, and the plain base file always
    // comes last: for example "syslog.2.gz", "syslog.1", then "syslog".
    for (int n = 8; n >= 0; --n)
      for (const char* ext : {".gz", ".bz2", ""})
        if (const std::string rotated = fmt::format("{}.{}{}", base, n, ext); fs::exists(rotated, ec))
          s.systemLogCandidates.push_back(rotated);
    s.systemLogCandidates.push_back(base);
    break;
  }
  return s;
}

// The name and version are cached now; with a null delegate they stay empty until set.
Profiler::Profiler(ProfilerDelegate_Protocol* delegate) : delegate_(delegate) {
  if (delegate_) {
    const SupportInformation info = delegate_->applicationInfo();
    applicationName_ = supportValue(info, "bundleName");
    version_ = supportValue(info, "bundleVersion");
  }
}

void Profiler::setEmail(const std::string& s) {
  email_.clear();
  // Only space characters are removed; tabs and other blanks stay.
  for (char c : s)
    if (c != ' ') email_ += c;
}

void Profiler::setXmlSystemProfile(platform::PlistArray profile) {
  xmlSystemProfile_ = std::move(profile);
  hasSystemProfile_ = true;
}

// Backslashes are dropped before any escape is added, so the "\t" and "\n" produced here are the
// only backslashes in the result: a tab followed by a quote and a backslash becomes "\t'".
std::string Profiler::makeStringComplientForJsonFormat(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += '\''; break;
      case '\\': break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> Profiler::stringBetween(const std::string& start, const std::string& text, char endChar) {
  const auto at = text.find(start);
  if (at == std::string::npos) return std::nullopt;
  std::string out;
  // The 100,000 limit is on the absolute position in text, not on the length of the result.
  // Example: start "id=" in "x id=42;" with ';' gives "42"; an end character right after the start
  // gives an empty text.
  for (std::size_t i = at + start.size(); i < text.size() && i <= 100000 && text[i] != endChar; ++i) out += text[i];
  return out;
}

void Profiler::getDeviceModelName() {
  // When no name can be read, the previous value, initially "unknown_device", is kept; the
  // delegate is told either way.
  if (auto name = systemModelName()) deviceModelName_ = *name;
  if (delegate_) delegate_->deviceModelNameRetrieved();
}

void Profiler::gatherXmlSystemProfileThread() {
  // Only one gathering runs at a time; the flag is cleared on the main thread when the result
  // arrives.
  if (gathering_) return;
  gathering_ = true;
  // The listers can take a while: the profile is gathered on a thread of its own and handed to
  // the main thread, where the delegate hears of it.
  // The thread touches nothing of the case; a case (and its window) closed meanwhile is never
  // reached when the profile arrives.
  std::thread([this, alive = std::weak_ptr<bool>(alive_)] {
    platform::PlistArray profile = gatherSystemProfile();
    platform::performOnMainThread([this, alive, profile = std::move(profile)]() mutable {
      // The Profiler may have been destroyed meanwhile; this is checked before this is touched.
      if (alive.expired()) return;
      setXmlSystemProfile(std::move(profile));
      gathering_ = false;
      if (delegate_) delegate_->systemProfileRetrieved();
    });
  }).detach();
}

std::string Profiler::gatherApplicationName() const {
  // The live delegate's answer is preferred over the value cached in the constructor.
  return delegate_ ? supportValue(delegate_->applicationInfo(), "bundleName") : applicationName_;
}

std::string Profiler::gatherVersion() const {
  return delegate_ ? supportValue(delegate_->applicationInfo(), "bundleVersion") : version_;
}

namespace {

// Copies one regular file (not following a link) into folder under its own name; false on failure.
bool copyRegularFile(const fs::path& from, const fs::path& folder) {
  std::error_code ec;
  // symlink_status does not follow a link, so links and special files are refused.
  if (!fs::is_regular_file(fs::symlink_status(from, ec))) return false;
  // skip_existing leaves an existing target alone and reports false, so the first file of a given
  // name wins.
  return fs::copy_file(from, folder / from.filename(), fs::copy_options::skip_existing, ec);
}

void copyFilesInto(const std::vector<std::string>& files, const fs::path& folder) {
  // The subfolder is created only when there is something to copy.
  if (files.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (const auto& file : files) copyRegularFile(file, folder);
}

// Copies the regular files and folders below from into to; links and special files stay out.
void copyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A link to a folder is not followed, here or for entries below.
  if (!fs::is_directory(fs::symlink_status(from, ec))) return;
  fs::create_directories(to, ec);
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    const auto status = entry.symlink_status(ec);
    if (fs::is_directory(status))
      copyTree(entry.path(), to / entry.path().filename());
    else if (fs::is_regular_file(status))
      copyRegularFile(entry.path(), to);
  }
}

// file_clock times are converted to the system clock to get seconds since 1970; when the time
// cannot be read, *ok is false and 0 is returned.
double modificationSeconds(const fs::path& path, bool* ok) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  *ok = !ec;
  if (ec) return 0;
  const auto sys = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

}  // namespace

void Profiler::copyDocumentsInvolvedFilesAtPath(const std::string& folder) const {
  copyFilesInto(documentsInvolved_, fs::path(folder) / "Documents Involved");
}

void Profiler::copySupportFilesAtPath(const std::string& folder) const {
  copyFilesInto(supportFilesPath_, fs::path(folder) / "Support Files");
}

void Profiler::copyPreferencesFilesAtPath(const std::string& folder) const {
  if (sources_.preferencesFile.empty()) return;
  // An unreadable or unparsable preferences file leaves the part out.
  const auto prefs = platform::readPlistFile(sources_.preferencesFile);
  if (!prefs) return;
  // The copy goes through the property-list codec so that no secret reaches the folder.
  platform::writePlistFile((fs::path(folder) / fs::path(sources_.preferencesFile).filename()).string(),
                           withoutSecrets(*prefs), nullptr, 0644);
}

void Profiler::copyActionsFolderToPath(const std::string& folder) const {
  if (!sources_.actionsFolder.empty()) copyTree(sources_.actionsFolder, fs::path(folder) / "Actions");
}

void Profiler::copyCrashLogToPath(const std::string& folder) const {
  // rfind at position 0 tests for a name that starts with the prefix; with no application name the
  // prefix "-" is used.
  const std::string prefix = applicationName_.empty() ? std::string("-") : applicationName_;
  // Missing crash folders give an empty iteration through ec, not an exception.
  for (const auto& crashFolder : sources_.crashFolders) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(crashFolder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) != 0) continue;
      bool ok = false;
      const double written = modificationSeconds(entry.path(), &ok);
      // A report written at the very moment of the problem counts.
      if (ok && written <= occuredDate()) copyRegularFile(entry.path(), folder);
    }
  }
}

void Profiler::copySystemLogsToPath(const std::string& folder) const {
  // journald is tried first; when journalctl fails to start, times out or crashes, control falls
  // through to the log files.
  if (!sources_.journalIdentifiers.empty()) {
    // Our programs' entries from an hour before the problem to now.
    std::vector<std::string> args = {"--no-pager", "-q", "-o", "short-iso",
                                     "--since", "@" + std::to_string(static_cast<long long>(occuredDate()) - 3600)};
    for (const auto& id : sources_.journalIdentifiers) {
      args.push_back("-t");
      // One -t filter per program name.
      args.push_back(id);
    }
    platform::TaskOptions options;
    options.timeout = std::chrono::seconds(30);
    options.maxOutputBytes = 16 * 1024 * 1024;
    // The task is stopped after 30 seconds, and its output is limited to 16 MiB.
    const auto result = platform::runTask(sources_.journalctl, args, options);
    if (result.started && !result.timedOut && !result.crashed) {
      std::ofstream out(fs::path(folder) / "system.log", std::ios::binary | std::ios::trunc);
      out << result.out;
      return;
    }
  }
  // Without journald: the oldest rotated log changed after the problem, else the current log.
  const auto& candidates = sources_.systemLogCandidates;
  if (candidates.empty()) return;
  // The last candidate is the current log, so it is left out of the loop. The first, and so
  // oldest, rotated file written after the occurrence is the one that covers it: with [syslog.2 at
  // 400, syslog.1 at 600, syslog] and an occurrence at 500, syslog.1 is copied.
  for (std::size_t i = 0; i + 1 < candidates.size(); ++i) {
    bool ok = false;
    if (modificationSeconds(candidates[i], &ok) > occuredDate() && ok) {
      copyRegularFile(candidates[i], folder);
      return;
    }
  }
  // When no rotated file was written after the occurrence, the current log is copied instead.
  copyRegularFile(candidates.back(), folder);
}

}  // namespace support
