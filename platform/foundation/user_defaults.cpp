#include "platform/foundation/user_defaults.h"

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/instance_info.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist_xml.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

namespace platform {
namespace {

constexpr unsigned kDefaultsFileMode = 0600;
// A settings file is small, but an older version kept its lists in it: the largest it accepts
// (100,000 clips, 10,000 events) make a file of about 110 MB, to be read once and moved to files
// of their own. This bounds what a damaged or foreign file makes the program read.
constexpr std::size_t kMaxDefaultsFileBytes = 256u * 1024u * 1024u;

// The stored values of a defaults file's bytes; none, with why, when they are not a dictionary.
std::optional<PlistDictionary> parseDefaults(const std::string& bytes, std::string* why) {
  auto value = parsePlist(bytes, why);
  if (!value) return std::nullopt;
  if (!value->dictionary()) {
    *why = "it does not hold a dictionary";
    return std::nullopt;
  }
  return std::move(*value->dictionary());
}

// The damaged bytes are the copy's cut short, with or without NUL bytes after them: what a disk
// fault or a power cut leaves of a file, and never what an edit leaves.
bool isCutOrZeroFilled(std::string_view damaged, std::string_view copy) {
  const auto last = damaged.find_last_not_of('\0');
  damaged = last == std::string_view::npos ? std::string_view() : damaged.substr(0, last + 1);
  return copy.substr(0, damaged.size()) == damaged;
}

// Moves an unreadable file out of the way under a name not yet taken; the name, or empty.
std::string setAside(const std::string& path) {
  for (int n = 0; n < 100; ++n) {
    const std::string aside = path + (n == 0 ? std::string(".unreadable") : fmt::format(".unreadable-{}", n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return {};
  }
  return {};
}

std::mutex& standardMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<UserDefaults>& standardSlot() {
  static std::shared_ptr<UserDefaults> slot;
  return slot;
}

}  // namespace

UserDefaults::UserDefaults(std::string domain, std::string path, Saving saving)
    : domain_(std::move(domain)), path_(std::move(path)), saving_(saving) {
  if (path_.empty()) {
    if (isOnePathComponent(domain_ + ".plist") && !domain_.empty())
      path_ = userPath("~/Library/Preferences/" + domain_ + ".plist");
    else
      writeToLog(fmt::format("User defaults domain \"{}\" cannot name a file; settings are not saved",
                             escapeControlCharacters(domain_)),
                 true);
  }
  std::lock_guard lock(mutex_);
  readLocked();
}

UserDefaults::~UserDefaults() { flush(); }

std::string UserDefaults::lastGoodCopyPath() const { return path_.empty() ? std::string() : path_ + ".last-good"; }

UserDefaults::FileState UserDefaults::fileState() const {
  std::lock_guard lock(mutex_);
  return fileState_;
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  std::lock_guard lock(standardMutex());
  auto& slot = standardSlot();
  if (!slot) slot = std::make_shared<UserDefaults>(mainBundleInfo().identifier());
  return slot;
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) {
  std::lock_guard lock(standardMutex());
  standardSlot() = std::move(defaults);
}

void UserDefaults::registerDefaults(const PlistDictionary& defaults) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : defaults) registered_.set(key, value);
}

const PlistValue* UserDefaults::lookup(std::string_view key) const {
  if (const PlistValue* v = stored_.find(key)) return v;
  return registered_.find(key);
}

PlistValue UserDefaults::objectForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const PlistValue* v = lookup(key);
  return v ? *v : PlistValue();
}

bool UserDefaults::hasStoredValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return stored_.contains(key);
}

std::string UserDefaults::stringForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const PlistValue* v = lookup(key);
  return v ? v->toString() : std::string();
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const PlistValue* v = lookup(key);
  return v ? v->toInt64() : 0;
}

int UserDefaults::intForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const PlistValue* v = lookup(key);
  return v ? v->toInt() : 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const PlistValue* v = lookup(key);
  return v ? v->toDouble() : 0.0;
}

bool UserDefaults::boolForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const PlistValue* v = lookup(key);
  return v ? v->toBool() : false;
}

std::optional<PlistArray> UserDefaults::arrayForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const PlistValue* v = lookup(key);
  if (v && v->array()) return *v->array();
  return std::nullopt;
}

std::optional<PlistDictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const PlistValue* v = lookup(key);
  if (v && v->dictionary()) return *v->dictionary();
  return std::nullopt;
}

std::optional<PlistData> UserDefaults::dataForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const PlistValue* v = lookup(key);
  if (v && v->data()) return *v->data();
  return std::nullopt;
}

void UserDefaults::setObject(std::string key, PlistValue value) {
  std::lock_guard lock(mutex_);
  if (value.isNull()) {
    if (!stored_.remove(key)) return;
  } else {
    const PlistValue* existing = stored_.find(key);
    if (existing && *existing == value) return;
    stored_.set(std::move(key), std::move(value));
  }
  dirty_ = true;
  changedLocked();
}

void UserDefaults::removeObject(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (!stored_.remove(key)) return;
  dirty_ = true;
  changedLocked();
}

bool UserDefaults::synchronize() {
  std::lock_guard lock(mutex_);
  if (!dirty_ && copyToRefresh_.empty()) return !path_.empty() && lastWriteSucceeded_;
  return changedLocked();
}

bool UserDefaults::flush() {
  if (saving_ == Saving::AtOnce) return synchronize();
  {
    std::lock_guard lock(mutex_);
    if (path_.empty()) return false;
    if (holds_ > 0) return lastWriteSucceeded_;  // written when the hold ends
    if (dirty_ || !copyToRefresh_.empty()) queueSaveLocked();
  }
  writer_.waitUntilIdle();
  std::lock_guard lock(mutex_);
  return !dirty_ && lastWriteSucceeded_;
}

bool UserDefaults::changedLocked() {
  if (saving_ == Saving::AtOnce) return writeLocked();
  if (path_.empty()) return false;
  if (holds_ == 0) queueSaveLocked();
  return lastWriteSucceeded_;
}

void UserDefaults::queueSaveLocked() {
  if (saveQueued_) return;  // the save queued takes this change too
  saveQueued_ = true;
  writer_.async([this] { saveInBackground(); });
}

void UserDefaults::saveInBackground() {
  // LUMAPHORE_HOLD_SETTINGS_SAVE=<file>: a test sees the program while its save waits.
  waitForFileNamedByEnvironment("LUMAPHORE_HOLD_SETTINGS_SAVE");
  std::string bytes, copyOnly;
  {
    std::lock_guard lock(mutex_);
    saveQueued_ = false;
    if (holds_ > 0) return;  // queued again when the hold ends
    if (dirty_) {
      // Changes made from here on are written by the next save.
      bytes = writePlist(PlistValue(stored_));
      dirty_ = false;
      copyToRefresh_.clear();
    } else {
      copyOnly.swap(copyToRefresh_);
    }
  }
  if (!copyOnly.empty()) {
    std::string error;
    if (!writeFileAtomically(lastGoodCopyPath(), copyOnly, kDefaultsFileMode, &error))
      writeToLog("Cannot keep the last good copy of the settings: " + escapeControlCharacters(error), true);
    return;
  }
  if (bytes.empty()) return;
  const bool written = writeFileAndCopy(bytes);
  std::lock_guard lock(mutex_);
  lastWriteSucceeded_ = written;
  if (!written) dirty_ = true;  // written again with the next change, or by flush()
}

bool UserDefaults::reload() {
  std::lock_guard lock(mutex_);
  return readLocked();
}

void UserDefaults::holdWrites() {
  std::lock_guard lock(mutex_);
  ++holds_;
}

bool UserDefaults::releaseWrites() {
  std::lock_guard lock(mutex_);
  if (holds_ > 0) --holds_;
  if (holds_ > 0) return true;
  if (!dirty_) return !path_.empty();
  return changedLocked();
}

std::optional<PlistArray> UserDefaults::takeArrayWhileHeld(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (holds_ == 0) return std::nullopt;
  PlistValue* v = stored_.find(key);
  if (!v || !v->array()) return std::nullopt;
  PlistArray taken = std::move(*v->array());
  stored_.remove(key);
  dirty_ = true;
  return taken;
}

PlistDictionary UserDefaults::dictionaryRepresentation() const {
  std::lock_guard lock(mutex_);
  PlistDictionary out = registered_;
  for (const auto& [key, value] : stored_) out.set(key, value);
  return out;
}

PlistDictionary UserDefaults::persistentDomain() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

bool UserDefaults::writeLocked() {
  if (path_.empty()) return false;
  if (holds_ > 0) return true;  // written when the hold ends (dirty_ stays set)
  if (!dirty_ && !copyToRefresh_.empty()) {
    // Read whole at launch: only the copy lacks it.
    std::string error;
    if (!writeFileAtomically(lastGoodCopyPath(), copyToRefresh_, kDefaultsFileMode, &error))
      writeToLog("Cannot keep the last good copy of the settings: " + escapeControlCharacters(error), true);
    copyToRefresh_.clear();
    return true;
  }
  if (!writeFileAndCopy(writePlist(PlistValue(stored_)))) return false;
  dirty_ = false;
  copyToRefresh_.clear();
  return true;
}

bool UserDefaults::writeFileAndCopy(const std::string& bytes) {
  std::string error;
  if (!writeFileAtomically(path_, bytes, kDefaultsFileMode, &error)) {
    writeToLog("Cannot save the settings: " + escapeControlCharacters(error), true);
    return false;
  }
  if (!writeFileAtomically(lastGoodCopyPath(), bytes, kDefaultsFileMode, &error))
    writeToLog("Cannot keep the last good copy of the settings: " + escapeControlCharacters(error), true);
  return true;
}

bool UserDefaults::readLocked() {
  stored_.clear();
  dirty_ = false;
  copyToRefresh_.clear();
  fileState_ = {};
  if (path_.empty()) return false;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) return true;  // nothing saved yet
  std::string why;
  const auto bytes = readFileBounded(path_, kMaxDefaultsFileBytes, &why);
  if (bytes) {
    if (auto values = parseDefaults(*bytes, &why)) {
      stored_ = std::move(*values);
      fileState_.kind = FileState::Kind::Read;
      // A file read whole is a good one: the copy follows it (an edit made between two runs).
      const auto copy = readFileBounded(lastGoodCopyPath(), kMaxDefaultsFileBytes);
      if (!copy || *copy != *bytes) {
        copyToRefresh_ = *bytes;
        if (saving_ == Saving::InBackground) queueSaveLocked();
        else writeLocked();
      }
      return true;
    }
  }
  // Damaged: set aside, never overwritten, and the last good copy's values taken instead.
  fileState_.kind = FileState::Kind::Damaged;
  fileState_.problem = why;
  writeToLog("Cannot read the settings file " + escapeControlCharacters(path_) + ": " + escapeControlCharacters(why), true);
  fileState_.keptAs = setAside(path_);
  if (!fileState_.keptAs.empty())
    writeToLog("Unreadable settings file kept as " + escapeControlCharacters(fileState_.keptAs), true);
  std::string copyWhy;
  const auto copy = readFileBounded(lastGoodCopyPath(), kMaxDefaultsFileBytes, &copyWhy);
  auto values = copy ? parseDefaults(*copy, &copyWhy) : std::nullopt;
  if (values) {
    stored_ = std::move(*values);
    fileState_.restoredFromCopy = true;
    fileState_.damagedCopy = bytes && isCutOrZeroFilled(*bytes, *copy);
    writeToLog("Settings restored from their last good copy " + escapeControlCharacters(lastGoodCopyPath()), true);
  }
  // The file is written again (from the copy, or empty) at the next save.
  dirty_ = true;
  return false;
}

}  // namespace platform
