#pragma once
// User defaults: per-domain settings kept as one XML property list per domain (the bundle
// identifier of the running program) in the preferences folder, with registered fallback values
// kept in memory. Getters apply the platform's conversions between strings, numbers and
// booleans. Every change is written to the file at once (atomically, mode 0600), so a crash
// loses nothing (unless writes are held, below); synchronize() retries a write that failed and
// reports whether the file is up to date. All members are thread-safe.
#include "platform/foundation/plist.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class UserDefaults {
 public:
  // The defaults of domain, kept in path; an empty path means
  // userPath("~/Library/Preferences/<domain>.plist"). The file is read at once.
  explicit UserDefaults(std::string domain, std::string path = {});
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  const std::string& domain() const { return domain_; }
  const std::string& filePath() const { return path_; }

  // The process-wide instance. The application sets it at start (tests set their own); when
  // nothing was set, one is made for the main bundle's identifier.
  static std::shared_ptr<UserDefaults> standard();
  static void setStandard(std::shared_ptr<UserDefaults> defaults);

  // Adds fallback values (kept in memory, never written); later registrations of a key win.
  void registerDefaults(const PlistDictionary& defaults);

  // The stored value, else the registered one, else a null value.
  PlistValue objectForKey(std::string_view key) const;
  bool hasStoredValue(std::string_view key) const;
  // Strings as they are, numbers in the C locale, booleans "1"/"0"; anything else "".
  std::string stringForKey(std::string_view key) const;
  std::int64_t integerForKey(std::string_view key) const;  // 0 when missing
  int intForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;         // 0.0 when missing
  bool boolForKey(std::string_view key) const;             // false when missing
  std::optional<PlistArray> arrayForKey(std::string_view key) const;            // only arrays
  std::optional<PlistDictionary> dictionaryForKey(std::string_view key) const;  // only dictionaries
  std::optional<PlistData> dataForKey(std::string_view key) const;              // only data

  // Stores a value (a null value removes the key) and writes the file.
  void setObject(std::string key, PlistValue value);
  void setString(std::string key, std::string value) { setObject(std::move(key), PlistValue(std::move(value))); }
  void setInteger(std::string key, std::int64_t value) { setObject(std::move(key), PlistValue(static_cast<long long>(value))); }
  void setDouble(std::string key, double value) { setObject(std::move(key), PlistValue(value)); }
  void setBool(std::string key, bool value) { setObject(std::move(key), PlistValue(value)); }
  void removeObject(std::string_view key);

  // Writes changes not yet on disk; true when the file holds every stored value (while writes are
  // held: true, the changes being written when the hold ends).
  bool synchronize();

  // Holds the writes of the file: changes are kept in memory and written once, when the last hold
  // ends. A list still stored under an old key, on its way to a file of its own, holds them: every
  // write meanwhile would write the whole list again, and a launch makes a few. releaseWrites()
  // returns whether the file then holds every stored value.
  void holdWrites();
  bool releaseWrites();
  // The array stored under key, taken out of the values kept in memory (none when key holds no
  // array). Only while writes are held: the file keeps it until the hold ends, so whoever takes it
  // puts it back (setObject) unless it is safely stored elsewhere by then.
  std::optional<PlistArray> takeArrayWhileHeld(std::string_view key);
  // Replaces the stored values with the file's (changes not yet written are dropped).
  bool reload();

  // Registered values overlaid with the stored ones.
  PlistDictionary dictionaryRepresentation() const;
  // The stored values only.
  PlistDictionary persistentDomain() const;

 private:
  const PlistValue* lookup(std::string_view key) const;  // under mutex_
  bool writeLocked();
  bool readLocked();

  const std::string domain_;
  std::string path_;  // empty when the domain cannot name a file: kept in memory only
  mutable std::mutex mutex_;
  PlistDictionary stored_;
  PlistDictionary registered_;
  bool dirty_ = false;
  bool unreadable_ = false;  // the file exists but could not be read: set aside before writing
  int holds_ = 0;            // holdWrites() not yet released
};

}  // namespace platform
