#pragma once
// User defaults: per-domain settings kept as one XML property list per domain (the bundle
// identifier of the running program) in the preferences folder, with registered fallback values
// kept in memory. Getters apply the platform's conversions between strings, numbers and
// booleans. Every change is written to the file (atomically, mode 0600): by the call that makes it,
// or by a worker thread of the defaults (Saving::InBackground), so that nothing the caller does
// waits on the disk. All members are thread-safe.
//
// Beside the file lies its last good copy ("<file>.last-good"), the bytes of the last file written
// or read whole. A file that cannot be read is set aside (".unreadable") and the copy's values are
// taken instead; fileState() tells the program what was found, so that it can decide what a
// damaged file may not open (remote control, say).
//
// A large file (an older version kept its lists in it) is checked whole before anything is taken
// from it, but only its small values are kept then: the long ones are read again by the writer's
// thread, so that the program starts (and opens remote control, its login settings in force)
// without waiting for them. A lookup of a long value waits until it is in; nothing is written
// before then.
#include "platform/foundation/atomic_file.h"
#include "platform/foundation/background_queue.h"
#include "platform/foundation/plist.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class UserDefaults {
 public:
  // How changes reach the file.
  enum class Saving {
    // Written by the call that makes the change, before it returns.
    AtOnce,
    // Written by a worker thread of the defaults, in order and coalesced: the write starts at once,
    // and the changes made while it is under way go together into the next one. A change is on
    // disk one or two writes after the call that made it; flush() waits for that.
    InBackground,
  };

  // The defaults of domain, kept in path; an empty path means
  // userPath("~/Library/Preferences/<domain>.plist"). The file is read at once.
  explicit UserDefaults(std::string domain, std::string path = {}, Saving saving = Saving::AtOnce);
  // Writes what is not yet on disk.
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  const std::string& domain() const { return domain_; }
  const std::string& filePath() const { return path_; }
  // The last good copy of the file; empty without a file.
  std::string lastGoodCopyPath() const;

  // What reading the file found (in the constructor, or the last reload()).
  struct FileState {
    enum class Kind { Missing, Read, Damaged };
    Kind kind = Kind::Missing;
    // Damaged: why the file could not be read, and where it was set aside (empty when it could
    // not be moved: it is replaced at the next write).
    std::string problem;
    std::string keptAs;
    // Damaged: the values of the last good copy were taken (else the defaults start empty).
    bool restoredFromCopy = false;
    // Damaged: the file was the last good copy cut short or ending in NUL bytes (what a disk fault
    // or a power cut leaves, never what an edit leaves): the copy's values were those in force.
    bool damagedCopy = false;
  };
  FileState fileState() const;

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
  // held: true, the changes being written when the hold ends). In the background: starts the write
  // and returns at once; false only when the last write failed.
  bool synchronize();
  // Waits until every change made before the call is on disk (or its write failed); true when
  // the file holds every stored value. The quit road's: it may wait on the disk.
  bool flush();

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
  // Under mutex_; waits while the key's value is being read (readInStepsLocked).
  const PlistValue* lookup(std::unique_lock<std::mutex>& lock, std::string_view key) const;
  bool isDeferredLocked(std::string_view key) const;
  // The key's value is given or removed: the one being read is not wanted any more.
  void stopDeferringLocked(std::string_view key);
  void waitForDeferredLocked(std::unique_lock<std::mutex>& lock) const;  // every value
  void waitForValueLocked(std::unique_lock<std::mutex>& lock, std::string_view key) const;
  // A change was made (under mutex_): written now, or handed to the worker.
  bool changedLocked();
  bool writeLocked();
  bool readLocked();
  // A large file: its settings read now, its long values by the writer's thread (readDeferred).
  // False when it is not read so (it is then read whole, which tells why).
  bool readInStepsLocked();
  void readDeferred(BoundedFile& file, std::uint64_t reading);
  void refreshLastGoodCopy(BoundedFile& file);
  // Writes bytes as the file and then as its last good copy; false (logged) when the file failed.
  bool writeFileAndCopy(const std::string& bytes);
  // The worker's turn: writes the stored values unless held or up to date.
  void saveInBackground();
  void queueSaveLocked();

  const std::string domain_;
  std::string path_;  // empty when the domain cannot name a file: kept in memory only
  mutable std::mutex mutex_;
  PlistDictionary stored_;
  PlistDictionary registered_;
  const Saving saving_;
  bool dirty_ = false;
  int holds_ = 0;                   // holdWrites() not yet released
  bool saveQueued_ = false;         // a background save is queued and has not begun
  bool lastWriteSucceeded_ = true;  // of the background saves
  std::string copyToRefresh_;       // bytes read whole that the copy does not hold yet
  FileState fileState_;
  // The keys of the file whose values are still being read (null in stored_ meanwhile); the
  // readings of the file so far.
  std::vector<std::string> deferred_;
  bool refreshingCopy_ = false;  // the last good copy is being made from it; writes wait
  mutable std::condition_variable deferredRead_;
  std::uint64_t readings_ = 0;
  BackgroundQueue writer_;  // last: joined before the members its jobs use go
};

}  // namespace platform
