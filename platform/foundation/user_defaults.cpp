#include "platform/foundation/user_defaults.h"

#include "platform/foundation/instance_info.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist_xml.h"

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <sys/stat.h>

namespace platform {
namespace {

constexpr unsigned kDefaultsFileMode = 0600;

std::mutex& standardMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<UserDefaults>& standardSlot() {
  static std::shared_ptr<UserDefaults> slot;
  return slot;
}

}  // namespace

UserDefaults::UserDefaults(std::string domain, std::string path) : domain_(std::move(domain)), path_(std::move(path)) {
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
  writeLocked();
}

void UserDefaults::removeObject(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (!stored_.remove(key)) return;
  dirty_ = true;
  writeLocked();
}

bool UserDefaults::synchronize() {
  std::lock_guard lock(mutex_);
  if (!dirty_) return !path_.empty();
  return writeLocked();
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
  return writeLocked();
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
  if (unreadable_) {
    // Keep the file that could not be read instead of overwriting what it may still hold.
    const std::string aside = path_ + ".unreadable";
    if (::rename(path_.c_str(), aside.c_str()) == 0) writeToLog("Unreadable settings file kept as " + escapeControlCharacters(aside), true);
    unreadable_ = false;
  }
  std::string error;
  if (!writePlistFile(path_, PlistValue(stored_), &error, kDefaultsFileMode)) {
    writeToLog("Cannot save the settings: " + escapeControlCharacters(error), true);
    return false;
  }
  dirty_ = false;
  return true;
}

bool UserDefaults::readLocked() {
  stored_.clear();
  dirty_ = false;
  unreadable_ = false;
  if (path_.empty()) return false;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return true;  // nothing saved yet
  std::string error;
  auto value = readPlistFile(path_, &error);
  if (!value) {
    writeToLog("Cannot read the settings: " + escapeControlCharacters(error), true);
    unreadable_ = true;
    return false;
  }
  if (!value->dictionary()) {
    writeToLog("Cannot read the settings: " + escapeControlCharacters(path_) + " does not hold a dictionary", true);
    unreadable_ = true;
    return false;
  }
  stored_ = std::move(*value->dictionary());
  return true;
}

}  // namespace platform
