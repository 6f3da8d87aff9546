#include "platform/foundation/user_defaults.h"

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/instance_info.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist_xml.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>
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

// A settings file larger than this (an older version kept its lists in it) is read in two steps:
// its settings at once, and the values that take more than kInlineValueBytes of memory by the
// writer's thread after, so that the program need not wait for the lists to start (a lookup of
// one of them waits for it).
constexpr std::size_t kReadInStepsBytes = 1u << 20;
constexpr std::size_t kInlineValueBytes = 256u * 1024u;

XmlReader::Source sourceOf(BoundedFile& file) {
  return [&file](char* buffer, std::size_t size, std::string* why) { return file.read(buffer, size, why); };
}

// True when the file at path holds exactly the bytes left to read of file.
bool sameBytes(BoundedFile& file, const std::string& path) {
  BoundedFile other(path, kMaxDefaultsFileBytes);
  if (!other.ok() || other.size() != file.size()) return false;
  std::vector<char> a(65536), b(65536);
  for (;;) {
    const std::ptrdiff_t n = file.read(a.data(), a.size(), nullptr);
    if (n < 0) return false;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(n)) {
      const std::ptrdiff_t m = other.read(b.data() + got, static_cast<std::size_t>(n) - got, nullptr);
      if (m <= 0) return false;
      got += static_cast<std::size_t>(m);
    }
    if (std::memcmp(a.data(), b.data(), got) != 0) return false;
    if (n == 0) return other.read(b.data(), 1, nullptr) == 0;
  }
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

bool UserDefaults::isDeferredLocked(std::string_view key) const {
  return std::find(deferred_.begin(), deferred_.end(), key) != deferred_.end();
}

void UserDefaults::stopDeferringLocked(std::string_view key) {
  const auto it = std::find(deferred_.begin(), deferred_.end(), key);
  if (it == deferred_.end()) return;
  deferred_.erase(it);
  deferredRead_.notify_all();
}

void UserDefaults::waitForDeferredLocked(std::unique_lock<std::mutex>& lock) const {
  deferredRead_.wait(lock, [this] { return deferred_.empty(); });
}

void UserDefaults::waitForValueLocked(std::unique_lock<std::mutex>& lock, std::string_view key) const {
  if (!deferred_.empty()) deferredRead_.wait(lock, [this, key] { return !isDeferredLocked(key); });
}

const PlistValue* UserDefaults::lookup(std::unique_lock<std::mutex>& lock, std::string_view key) const {
  waitForValueLocked(lock, key);
  if (const PlistValue* v = stored_.find(key)) return v;
  return registered_.find(key);
}

PlistValue UserDefaults::objectForKey(std::string_view key) const {
  std::unique_lock lock(mutex_);
  const PlistValue* v = lookup(lock, key);
  return v ? *v : PlistValue();
}

bool UserDefaults::hasStoredValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return stored_.contains(key);
}

std::string UserDefaults::stringForKey(std::string_view key) const {
  std::unique_lock lock(mutex_);
  const PlistValue* v = lookup(lock, key);
  return v ? v->toString() : std::string();
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
  std::unique_lock lock(mutex_);
  const PlistValue* v = lookup(lock, key);
  return v ? v->toInt64() : 0;
}

int UserDefaults::intForKey(std::string_view key) const {
  std::unique_lock lock(mutex_);
  const PlistValue* v = lookup(lock, key);
  return v ? v->toInt() : 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
  std::unique_lock lock(mutex_);
  const PlistValue* v = lookup(lock, key);
  return v ? v->toDouble() : 0.0;
}

bool UserDefaults::boolForKey(std::string_view key) const {
  std::unique_lock lock(mutex_);
  const PlistValue* v = lookup(lock, key);
  return v ? v->toBool() : false;
}

std::optional<PlistArray> UserDefaults::arrayForKey(std::string_view key) const {
  std::unique_lock lock(mutex_);
  const PlistValue* v = lookup(lock, key);
  if (v && v->array()) return *v->array();
  return std::nullopt;
}

std::optional<PlistDictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
  std::unique_lock lock(mutex_);
  const PlistValue* v = lookup(lock, key);
  if (v && v->dictionary()) return *v->dictionary();
  return std::nullopt;
}

std::optional<PlistData> UserDefaults::dataForKey(std::string_view key) const {
  std::unique_lock lock(mutex_);
  const PlistValue* v = lookup(lock, key);
  if (v && v->data()) return *v->data();
  return std::nullopt;
}

void UserDefaults::setObject(std::string key, PlistValue value) {
  std::lock_guard lock(mutex_);
  stopDeferringLocked(key);  // the value given replaces the one being read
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
  stopDeferringLocked(key);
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
  {
    // The long values being read are written with the rest (the reading queues that write).
    std::unique_lock lock(mutex_);
    deferredRead_.wait(lock, [this] { return deferred_.empty() && !refreshingCopy_; });
  }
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
    if (!deferred_.empty() || refreshingCopy_) return;  // queued again once the file's reading is done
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
  std::unique_lock lock(mutex_);
  if (holds_ == 0) return std::nullopt;
  waitForValueLocked(lock, key);
  PlistValue* v = stored_.find(key);
  if (!v || !v->array()) return std::nullopt;
  PlistArray taken = std::move(*v->array());
  stored_.remove(key);
  dirty_ = true;
  return taken;
}

PlistDictionary UserDefaults::dictionaryRepresentation() const {
  std::unique_lock lock(mutex_);
  waitForDeferredLocked(lock);
  PlistDictionary out = registered_;
  for (const auto& [key, value] : stored_) out.set(key, value);
  return out;
}

PlistDictionary UserDefaults::persistentDomain() const {
  std::unique_lock lock(mutex_);
  waitForDeferredLocked(lock);
  return stored_;
}

bool UserDefaults::writeLocked() {
  if (path_.empty()) return false;
  if (holds_ > 0) return true;  // written when the hold ends (dirty_ stays set)
  if (!deferred_.empty() || refreshingCopy_) return true;  // written once the file's reading is done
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
  // A reading of long values under way is for the values replaced here.
  ++readings_;
  deferred_.clear();
  refreshingCopy_ = false;
  deferredRead_.notify_all();
  if (path_.empty()) return false;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) return true;  // nothing saved yet
  if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > kReadInStepsBytes && readInStepsLocked())
    return true;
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

bool UserDefaults::readInStepsLocked() {
  auto file = std::make_shared<BoundedFile>(path_, kMaxDefaultsFileBytes);
  if (!file->ok()) return false;
  std::vector<std::string> later;
  auto values = readPlistDictionarySelectively(
      sourceOf(*file), [](std::string_view) { return true; }, kInlineValueBytes, later);
  if (!values) return false;  // read whole again, which tells why and takes the last good copy
  stored_ = std::move(*values);
  fileState_.kind = FileState::Kind::Read;
  deferred_ = std::move(later);
  refreshingCopy_ = true;
  writer_.async([this, file, reading = readings_] { readDeferred(*file, reading); });
  return true;
}

void UserDefaults::readDeferred(BoundedFile& file, std::uint64_t reading) {
  // LUMAPHORE_HOLD_SETTINGS_READ=<file>: a test sees the program while the long values wait.
  waitForFileNamedByEnvironment("LUMAPHORE_HOLD_SETTINGS_READ");
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mutex_);
    if (reading != readings_) return;
    keys = deferred_;
  }
  std::optional<PlistDictionary> values;
  std::string why;
  if (!keys.empty()) {
    std::vector<std::string> notBuilt;
    const auto wanted = [&keys](std::string_view key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
    if (file.rewind())
      values = readPlistDictionarySelectively(sourceOf(file), wanted, std::numeric_limits<std::size_t>::max(), notBuilt,
                                              &why);
    else
      why = "it could not be read again";
  }
  std::unique_lock lock(mutex_);
  if (reading != readings_) return;
  if (!keys.empty() && !values)
    writeToLog("Cannot read the long values of the settings file " + escapeControlCharacters(path_) + " (" +
                   escapeControlCharacters(why) + "): they are left out",
               true);
  for (const auto& key : deferred_) {
    PlistValue* value = values ? values->find(key) : nullptr;
    if (value) stored_.set(key, std::move(*value));
    else stored_.remove(key);
  }
  deferred_.clear();
  deferredRead_.notify_all();
  lock.unlock();
  // A file read whole is a good one: the copy follows it (an edit made between two runs). The
  // settings' writes wait for it, so that none meets it.
  refreshLastGoodCopy(file);
  lock.lock();
  if (reading != readings_) return;
  refreshingCopy_ = false;
  deferredRead_.notify_all();
  // The changes made meanwhile, held until now.
  if (dirty_) changedLocked();
}

void UserDefaults::refreshLastGoodCopy(BoundedFile& file) {
  const std::string copyPath = lastGoodCopyPath();
  if (file.rewind() && sameBytes(file, copyPath)) return;
  std::string error;
  const bool copied = file.rewind() && writeFileAtomically(
                                           copyPath,
                                           [&file](const std::function<bool(std::string_view)>& write) {
                                             char buffer[65536];
                                             for (std::ptrdiff_t n; (n = file.read(buffer, sizeof buffer, nullptr)) > 0;)
                                               if (!write(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
                                           },
                                           kDefaultsFileMode, &error);
  if (!copied) writeToLog("Cannot keep the last good copy of the settings: " + escapeControlCharacters(error), true);
}

}  // namespace platform
