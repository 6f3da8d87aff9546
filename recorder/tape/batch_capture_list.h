#pragma once
// The batch-capture list of the whole application: its records in displayed order, read from XML
// and tab-delimited list files, written as an XML list, and handed to the deck for capture. The
// window, the menus and the remote words all work on the one shared list. Main thread only.
//
// The list is stored in a file of its own beside the user defaults ("<defaults>.batchlist.plist",
// the array of record dictionaries the defaults key "batchCaptureArray" held), written off the
// main thread; a list still under that key is moved there once. It holds at most kMaxRecords
// records, and what it exports it imports again.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/background_queue.h"
#include "platform/foundation/list_file.h"
#include "recorder/tape/batch_capture_record.h"

namespace platform {
class UserDefaults;
}

namespace tape {

// What conversions and checks the list needs from the running recorder.
struct BatchListContext {
  // Seconds become in and out points at this rate (the main controller's video rate and the
  // recording settings' drop flag).
  TimeCodeRate rate;
  // Time-code text in list files other than points (an XML list's duration) is read at this rate
  // (the engine's time code).
  TimeCodeRate timeCodeRate;
  // The rate of the deck's labels, at which points given as text are read (deckPointFromText);
  // none until a deck has answered, when they are kept as text, to be read once it has.
  std::optional<TimeCodeRate> deckRate;
  // The recording-name rule; every name is taken when empty.
  std::function<bool(const std::string&)> isValidRecordingName;
};

// Where Capture sends the list.
class BatchCaptureHost {
 public:
  virtual ~BatchCaptureHost() = default;
  // The deck's status text ("<NOT CONNECTED>", "IDLE", …).
  virtual std::string vtrStatusString() const = 0;
  // Starts the capture of the records, in order; true when the first one started.
  virtual bool vtrBatchCapture(const std::vector<BatchCaptureRecordPtr>& records) = 0;
};

// What an XML list file makes of a list, worked out without touching it (any thread).
struct BatchListImport {
  bool accepted = false;
  // When refused: the alert (shown unless silent) and the log line.
  std::string alertTitle, alertMessage, logLine;
  // The new list: each entry the record at that index of the list imported into, or a new record.
  struct Entry {
    std::size_t kept = 0;
    BatchCaptureRecordPtr added;
  };
  std::vector<Entry> entries;
  // The records kept whose points cannot be captured as they are, each named with why (logged when
  // the list is taken); past kMaxNotes they are only counted.
  static constexpr std::size_t kMaxNotes = 50;
  std::vector<std::string> notes;
  std::size_t notesLeftOut = 0;
  // The records kept with a point as text, to be read at the deck's rate once a deck has answered.
  std::size_t recordsWithLabels = 0;
};

// The identifiers of a list's records in displayed order, their text kept end to end (a long
// list's identifiers in one block, rather than one string each).
class ListIdentifiers {
 public:
  ListIdentifiers() = default;
  ListIdentifiers(const std::vector<std::string>& identifiers);  // NOLINT: a list of them converts
  void reserve(std::size_t count, std::size_t bytes);
  void push_back(std::string_view identifier);
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(start, ends_[i] - start);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// Applies an XML batch list to a list of records with these identifiers (in displayed order): the
// update behaviours (identifiers found through an index), the record check (a recording name the
// rule takes) and the bound. A record refused refuses the file, named in the log line and alert.
// Points are labels of the deck's time code, read as a typed point is (deckPointFromText): one
// that is no label at the deck's rate gives no point; before a deck has answered each is kept as
// its text. A record without both points, or whose out point is not after its in point, is kept
// and noted.
BatchListImport prepareBatchListImport(std::string_view bytes, const ListIdentifiers& uuids,
                                       const BatchListContext& context);

// A tab-delimited list (Mac OS Roman; a header line, then name, in, out and reel on each line) as
// a new list, with the checks of prepareBatchListImport (any thread).
BatchListImport prepareTabDelimitedImport(std::string_view macRomanBytes, const BatchListContext& context);

class BatchCaptureList {
 public:
  using ContextProvider = std::function<BatchListContext()>;

  // The most records a list holds (its XML export is about 450 bytes a record).
  static constexpr std::size_t kMaxRecords = 100000;
  // The largest list file read: the export of the longest list with room to spare.
  static constexpr std::size_t kMaxListFileBytes = 96u * 1024u * 1024u;

  // The list of the defaults given (the process's when null); the context is asked at each use.
  explicit BatchCaptureList(std::shared_ptr<platform::UserDefaults> defaults = nullptr, ContextProvider context = {});
  // Waits for an import under way and for the saves handed over.
  ~BatchCaptureList();
  BatchCaptureList(const BatchCaptureList&) = delete;
  BatchCaptureList& operator=(const BatchCaptureList&) = delete;

  // The application's list (null until the application makes it). Not owned.
  static BatchCaptureList* shared();
  static void setShared(BatchCaptureList* list);

  // ---- the records, in displayed order ----
  const std::vector<BatchCaptureRecordPtr>& items() const;
  std::size_t size() const;
  void add(BatchCaptureRecordPtr record);
  // False when the index is out of range.
  bool remove(std::size_t index);
  bool removeRecord(const BatchCaptureRecord* record);
  bool replace(std::size_t index, BatchCaptureRecordPtr record);
  void clear();
  // By reel name (ascending, letter case ignored), then by in point.
  void sort();

  // ---- storage ----
  // The stored list. A list in its own file is read off the main thread; every use of the list
  // before it is in waits for it.
  void load();
  // Stores the list's dictionaries in its file, off the main thread (copies of the records are
  // taken here). done, when given, is called on the main thread with whether the file holds them.
  void save(std::function<void(bool)> done = {}) const;
  // Waits until the saves handed over are written; true when the file holds the list.
  bool flush() const;
  // The file the list is stored in (empty: the defaults hold it).
  const std::string& storagePath() const { return store_.path(); }

  // ---- list files ----
  // Each import reports its failure in an alert unless silent, and logs it. A successful import
  // saves the list. An import that yields no record leaves the list as it was and fails.
  bool importXMLFile(const std::string& path, bool silent);
  bool importXMLData(std::string_view bytes, bool silent);
  // The same without alerts, read and checked off the main thread: done is called on the main
  // thread once the list has changed and is stored (true), or the file was refused (false). An
  // edit of the list made meanwhile is kept (the file is applied again to the list as it then is).
  void importXMLDataInBackground(std::string bytes, std::function<void(bool)> done);
  // The same with the file read off the main thread too: read gives its bytes (none: not readable).
  // alerts: the refusal (its reason) or the success is told in an alert too.
  void importXMLFileInBackground(std::function<std::optional<std::string>()> read, std::function<void(bool)> done,
                                 bool alerts = false);
  // The window's import: the file at path (at most kMaxListFileBytes) imported as above, with
  // alerts unless silent; done, when given, as above.
  void importXMLFileAtPathInBackground(const std::string& path, bool silent, std::function<void(bool)> done = {});
  // True while a background import runs or waits (from its start until its done is called).
  bool importing() const { return imports_.any(); }
  bool importTabDelimitedFile(const std::string& path, bool silent);
  // The window's tab-delimited import, read and checked off the main thread as the XML one is.
  void importTabDelimitedFileAtPathInBackground(const std::string& path, bool silent,
                                                std::function<void(bool)> done = {});
  bool importTabDelimitedData(std::string_view macRomanBytes, bool silent);
  // The list as an XML batch list (UTF-8, pretty-printed); none (logged) when it would be larger
  // than an import reads.
  std::optional<std::string> exportXMLData() const;
  // Replaces the file in one step; false when it could not be written.
  bool exportXMLFile(const std::string& path, std::string* error = nullptr) const;
  // The same with the bytes made and written off the main thread, from copies of the records taken
  // now; done is called on the main thread with whether the file was written, and why not.
  void exportXMLFileInBackground(const std::string& path, std::function<void(bool, const std::string&)> done) const;
  // The same with the writing given: write is called off the main thread with the bytes (none:
  // the list is too large for a list file) and says whether they were written, and why not.
  using ExportWriter = std::function<bool(const std::optional<std::string>& bytes, std::string* error)>;
  void exportXMLInBackground(ExportWriter write, std::function<void(bool, const std::string&)> done) const;

  // The rate of the deck's labels (none until a deck has answered): the rate at which the points
  // the records keep as text are read.
  std::optional<TimeCodeRate> deckRate() const { return context().deckRate; }

  // ---- capture ----
  // Reads the points kept as text at the deck's rate (a clip whose label is none there keeps it,
  // and its capture fails saying why), sorts the list, marks every record not yet captured as
  // waiting and sends those to the host.
  // False (with the alert "Warning") when the deck is not usable, or when there is nothing to
  // capture.
  bool capture(BatchCaptureHost& host);

  // Called after every change of the list or of its order.
  void setChangeObserver(std::function<void()> observer) { observer_ = std::move(observer); }

 private:
  BatchListContext context() const;
  void changed();
  bool failImport(const std::string& title, const std::string& message, const std::string& logLine, bool silent);
  // Takes the records and saves the list (saved, when given, as the save's done); alert unless silent.
  bool finishImport(std::vector<BatchCaptureRecordPtr> records, bool silent, std::function<void(bool)> saved = {});
  bool applyImport(BatchListImport import, bool silent, std::function<void(bool)> saved = {});
  ListIdentifiers uuids() const;
  // Makes the XML export of the list as it is now, on any thread.
  std::function<std::optional<std::string>()> xmlExportMaker() const;
  using ImportPreparer =
      std::function<BatchListImport(std::string_view, const ListIdentifiers&, const BatchListContext&)>;
  void startBackgroundImport(std::shared_ptr<platform::BytesOnce> source, std::function<void(bool)> done, bool alerts,
                             ImportPreparer prepare = prepareBatchListImport);

  std::shared_ptr<platform::UserDefaults> defaults_;
  ContextProvider context_;
  // The records, once a load under way is in (records_ itself: only load and what it calls).
  std::vector<BatchCaptureRecordPtr>& records() const;
  void takeLoadedRecords() const;
  using PendingLoad = platform::PendingResult<std::vector<BatchCaptureRecordPtr>>;
  mutable std::vector<BatchCaptureRecordPtr> records_;
  // A load whose records are still being read.
  mutable std::shared_ptr<PendingLoad> loading_;
  std::function<void()> observer_;
  // Counts the changes of the list, so that a background import sees whether it changed meanwhile.
  std::uint64_t generation_ = 0;
  // Background imports started and not yet done.
  platform::JobsUnderWay imports_;
  mutable platform::ListFile store_;
  // Cleared when this object goes: work finishing on other threads then leaves it alone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Imports and exports, one after another.
  mutable platform::BackgroundQueue importer_;
};

// Mac OS Roman text as UTF-8.
std::string macRomanToUTF8(std::string_view bytes);

}  // namespace tape
