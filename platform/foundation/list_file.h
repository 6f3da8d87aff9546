#pragma once
// A list too large for the user defaults (the schedule, the batch-capture list). Every change of
// the defaults writes their whole file, so a list of thousands of entries there slows every
// settings change and the launch. Such a list is kept instead in a property-list file of its own
// beside the defaults file, "<defaults file without .plist>.<name>.plist" (mode 0600, like the
// defaults), holding the same array the defaults key held. It is written atomically by a worker
// thread; a save replaces any save not yet written, so the file always ends with the latest list.
//
// A list still stored in the defaults under its old key (by an older version) is read from there
// once, written to its file and removed from the defaults. The defaults' writes are held meanwhile
// (each would write the whole list again); the key leaves their file only once the list's file is
// on disk, so a process that dies at any moment of the move still finds the list in one of them.
//
// Defaults kept in memory only (no file) keep the list under the old key, as before.
#include "platform/foundation/background_queue.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/plist_xml.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class UserDefaults;

class ListFile {
 public:
  ListFile(std::shared_ptr<UserDefaults> defaults, std::string oldKey, std::string name);
  // Waits for the saves handed over.
  ~ListFile();
  ListFile(const ListFile&) = delete;
  ListFile& operator=(const ListFile&) = delete;

  const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }
  // The file; empty when the defaults have none (the list then stays in the defaults).
  const std::string& path() const { return path_; }

  // The stored list: the file's, else the old key's; none when neither holds one. An unreadable
  // file is set aside (".unreadable") and logged. A list under the old key is returned at once
  // and moved to the file on the writer's thread, ahead of any save (flush() waits for it). A key
  // left in the defaults beside a readable file (the process died between the two steps of a
  // move) is removed. Any thread.
  std::shared_ptr<const PlistArray> read();
  // The same list handed to item one at a time, in order; a list in its own file is read a piece
  // at a time and never held whole. False when there is no stored list, or when its file proved
  // unreadable part way (set aside and logged as above): the items handed over are then to be
  // dropped.
  bool readItems(const PlistItemSink& item);
  // True when the list has its own file now.
  bool hasFile() const;
  // True when the list is still under the old key, to be moved to its file by read().
  bool hasListUnderOldKey() const;
  // The same, holding the defaults' writes from now until read() has moved the list (a read on
  // another thread: the settings changed meanwhile do not write the whole list again).
  bool holdForMove();
  // The file's list only, as read() reads it; any thread (it touches no defaults).
  std::optional<PlistArray> readFile() const;
  // The same item by item (readItems); false when the file is missing or unreadable.
  bool readFileItems(const PlistItemSink& item) const;

  // Saves the list whose items produce hands over, on the worker thread, one item at a time (a
  // long list is never held whole in another form there). done, when given, is called there after
  // the write with whether the file now holds that list (false also when a later save replaced it
  // before it was written: the later one's done tells).
  void save(PlistItems produce, std::function<void(bool)> done = {});
  // Waits until every save handed over is written; true when the last write succeeded.
  bool flush();

 private:
  struct Pending {
    PlistItems produce;
    std::vector<std::function<void(bool)>> done;
  };
  void writePending();
  void moveFromOldKey(const std::shared_ptr<const PlistArray>& list);
  // Holds the defaults' writes once (a second call while held does nothing); endHold() ends it.
  void beginHold();
  // Ends the hold of holdForMove() or read(), when one is held.
  void endHold();

  std::shared_ptr<UserDefaults> defaults_;
  const std::string oldKey_;
  std::string path_;
  std::mutex mutex_;
  std::optional<Pending> pending_;
  bool lastWriteSucceeded_ = true;
  bool holding_ = false;  // the defaults' writes are held for a move
  BackgroundQueue writer_;
};

}  // namespace platform
