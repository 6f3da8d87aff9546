/*
 * Keeps one large list in its own property-list file beside the defaults file and moves a list
 * still stored under an old defaults key into that file. The constructor derives the path;
 * read()/readItems() choose between the file, the old key, or nothing, starting a move on the
 * writer queue when only the old key holds the list. save() coalesces writes into one pending job
 * run by writePending() on the same queue, so a move always comes before any later save. A hold on
 * the defaults' writes, tracked by holding_ under mutex_, spans the move and is ended by
 * moveFromOldKey(), by a read that finds the file, or by the destructor.
 */
#include "platform/foundation/list_file.h"

#include "platform/foundation/free_memory.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/plist_xml.h"
#include "platform/foundation/user_defaults.h"

#include <cstdio>
#include <sys/stat.h>

namespace platform {
namespace {

// Owner read and write only, like the defaults file.
constexpr unsigned kListFileMode = 0600;

// lstat, so a link at the path counts as present even when its target is missing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

ListFile::ListFile(std::shared_ptr<UserDefaults> defaults, std::string oldKey, std::string name)
    : defaults_(std::move(defaults)), oldKey_(std::move(oldKey)) {
  const std::string& defaultsPath = defaults_->filePath();
  if (defaultsPath.empty()) return;
  std::string base = defaultsPath;
  // "/p/prefs.plist" with name "schedule" gives "/p/prefs.schedule.plist"; a path without the
  // suffix keeps it all, as in "/p/prefs.schedule.plist" from "/p/prefs".
  if (base.size() > 6 && base.compare(base.size() - 6, 6, ".plist") == 0) base.resize(base.size() - 6);
  path_ = base + "." + name + ".plist";
}

// flush() first lets any queued move end its own hold; endHold() then releases a hold left by
// holdForMove() with no read after it.
ListFile::~ListFile() {
  flush();
  endHold();
}

bool ListFile::hasFile() const { return !path_.empty() && exists(path_); }

bool ListFile::hasListUnderOldKey() const { return !path_.empty() && !hasFile() && defaults_->hasStoredValue(oldKey_); }

bool ListFile::holdForMove() {
  if (!hasListUnderOldKey()) return false;
  beginHold();
  return true;
}

void ListFile::beginHold() {
  std::lock_guard lock(mutex_);
  // The flag makes holdWrites() happen once per hold, however many times a hold is begun.
  if (holding_) return;
  holding_ = true;
  defaults_->holdWrites();
}

void ListFile::endHold() {
  {
    std::lock_guard lock(mutex_);
    if (!holding_) return;
    holding_ = false;
  }
  // Released after the lock is left, so work done by the release does not run under mutex_.
  defaults_->releaseWrites();
}

std::optional<PlistArray> ListFile::readFile() const {
  PlistArray items;
  if (!readFileItems([&items](PlistValue&& item) { items.push_back(std::move(item)); })) return std::nullopt;
  return items;
}

bool ListFile::readFileItems(const PlistItemSink& item) const {
  if (!hasFile()) return false;
  std::string error;
  if (readPlistArrayFileItems(path_, item, &error)) return true;
  // Renamed aside so the next read does not fail on the same file; when the rename fails, nothing
  // is logged and the file stays in place.
  const std::string aside = path_ + ".unreadable";
  if (::rename(path_.c_str(), aside.c_str()) == 0)
    writeToLog("The list file " + escapeControlCharacters(path_) + " could not be read (" +
                   escapeControlCharacters(error) + "): kept as " + escapeControlCharacters(aside),
               true);
  return false;
}

std::shared_ptr<const PlistArray> ListFile::read() {
  PlistArray items;
  if (!readItems([&items](PlistValue&& item) { items.push_back(std::move(item)); })) return nullptr;
  return std::make_shared<const PlistArray>(std::move(items));
}

bool ListFile::readItems(const PlistItemSink& item) {
  // No file path: the defaults alone hold the list, and nothing is moved.
  if (path_.empty()) {
    auto stored = defaults_->arrayForKey(oldKey_);
    if (!stored) return false;
    for (auto& value : *stored) item(std::move(value));
    return true;
  }
  if (exists(path_)) {
    // A hold begun by holdForMove() is ended here, since no move is needed.
    endHold();
    if (!readFileItems(item)) return false;
    // The file is on disk: a key still beside it is what a move cut short left behind.
    if (defaults_->hasStoredValue(oldKey_)) {
      defaults_->removeObject(oldKey_);
      writeToLog("\"" + oldKey_ + "\" removed from the settings: " + escapeControlCharacters(path_) + " holds the list");
    }
    return true;
  }
  // Kept in the defaults by an older version: taken out of the defaults in memory (their file
  // keeps it, its writes held) and moved to its own file ahead of any save.
  beginHold();
  // The key leaves the defaults in memory only; their file still holds it while writes are held.
  auto taken = defaults_->takeArrayWhileHeld(oldKey_);
  if (!taken) {
    endHold();
    return false;
  }
  // Shared between the queued move and this call; items are handed over as copies because the
  // array is const and still in use by the writer.
  auto stored = std::make_shared<const PlistArray>(std::move(*taken));
  writer_.async([this, stored] { moveFromOldKey(stored); });
  for (const auto& value : *stored) item(PlistValue(value));
  return true;
}

void ListFile::moveFromOldKey(const std::shared_ptr<const PlistArray>& list) {
  // LUMAPHORE_HOLD_LIST_MOVE=<file>: a test sees the recorder while the move is under way.
  waitForFileNamedByEnvironment("LUMAPHORE_HOLD_LIST_MOVE");
  std::string error;
  const bool written = writePlistArrayFile(
      path_,
      [&list](const auto& add) {
        for (const auto& item : *list) add(item);
      },
      &error, kListFileMode);
  // Not written: back under the old key, so the defaults' file keeps it.
  if (!written) defaults_->setObject(oldKey_, PlistValue(*list));
  {
    std::lock_guard lock(mutex_);
    lastWriteSucceeded_ = written;
  }
  // The defaults are written now, without the key once the list's file holds it.
  endHold();
  if (written)
    writeToLog("\"" + oldKey_ + "\" moved from the settings to " + escapeControlCharacters(path_));
  else
    writeToLog("Cannot move \"" + oldKey_ + "\" out of the settings: " + escapeControlCharacters(error), true);
}

void ListFile::save(PlistItems produce, std::function<void(bool)> done) {
  if (path_.empty()) {
    PlistArray items;
    produce([&items](const PlistValue& item) { items.push_back(item); });
    // Written synchronously: done runs on the caller's thread with whether the defaults file was
    // written.
    defaults_->setObject(oldKey_, PlistValue(std::move(items)));
    const bool written = defaults_->synchronize();
    if (done) done(written);
    return;
  }
  bool queue = false;
  {
    std::lock_guard lock(mutex_);
    // A job is queued only when none is pending; a later save only swaps the producer in, so the
    // queue runs one write for many saves.
    if (!pending_) {
      pending_.emplace();
      queue = true;
    } else {
      // Replaced before it was written.
      for (auto& d : pending_->done)
        if (d) d(false);
      pending_->done.clear();
    }
    pending_->produce = std::move(produce);
    if (done) pending_->done.push_back(std::move(done));
  }
  if (queue) writer_.async([this] { writePending(); });
}

void ListFile::writePending() {
  Pending job;
  {
    std::lock_guard lock(mutex_);
    if (!pending_) return;
    job = std::move(*pending_);
    // The job leaves the slot before the write, so a save made during the write queues a fresh job
    // instead of joining this one.
    pending_.reset();
  }
  std::string error;
  const bool written = writePlistArrayFile(path_, job.produce, &error, kListFileMode);
  job.produce = nullptr;  // what it copied goes now
  // Called after the producer is dropped, so the memory it held is free to be returned.
  releaseFreedMemory();
  if (!written) writeToLog("Cannot save " + escapeControlCharacters(path_) + ": " + escapeControlCharacters(error), true);
  {
    std::lock_guard lock(mutex_);
    lastWriteSucceeded_ = written;
  }
  for (auto& d : job.done)
    if (d) d(written);
}

bool ListFile::flush() {
  // Returns true when nothing was ever written, since the flag starts true.
  writer_.waitUntilIdle();
  std::lock_guard lock(mutex_);
  return lastWriteSucceeded_;
}

}  // namespace platform
