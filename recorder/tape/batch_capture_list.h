#pragma once
// The batch-capture list of the whole application: its records in displayed order, kept in the
// user defaults ("batchCaptureArray"), read from XML and tab-delimited list files, written as an
// XML list, and handed to the deck for capture. The window, the menus and the remote words all
// work on the one shared list. Main thread only.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // Time-code text in list files is read and written at this rate (the engine's time code).
  TimeCodeRate timeCodeRate;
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

class BatchCaptureList {
 public:
  using ContextProvider = std::function<BatchListContext()>;

  // The list of the defaults given (the process's when null); the context is asked at each use.
  explicit BatchCaptureList(std::shared_ptr<platform::UserDefaults> defaults = nullptr, ContextProvider context = {});

  // The application's list (null until the application makes it). Not owned.
  static BatchCaptureList* shared();
  static void setShared(BatchCaptureList* list);

  // ---- the records, in displayed order ----
  const std::vector<BatchCaptureRecordPtr>& items() const { return records_; }
  std::size_t size() const { return records_.size(); }
  void add(BatchCaptureRecordPtr record);
  // False when the index is out of range.
  bool remove(std::size_t index);
  bool removeRecord(const BatchCaptureRecord* record);
  bool replace(std::size_t index, BatchCaptureRecordPtr record);
  void clear();
  // By reel name (ascending, letter case ignored), then by in point.
  void sort();

  // ---- the defaults ----
  void load();
  // Stores the dictionaries under "batchCaptureArray" and writes the defaults to disk.
  void save() const;

  // ---- list files ----
  // Each import reports its failure in an alert unless silent, and logs it. A successful import
  // saves the list. An import that yields no record leaves the list as it was and fails.
  bool importXMLFile(const std::string& path, bool silent);
  bool importXMLData(std::string_view bytes, bool silent);
  bool importTabDelimitedFile(const std::string& path, bool silent);
  bool importTabDelimitedData(std::string_view macRomanBytes, bool silent);
  // The list as an XML batch list (UTF-8, pretty-printed).
  std::string exportXMLData() const;
  // Replaces the file in one step; false when it could not be written.
  bool exportXMLFile(const std::string& path, std::string* error = nullptr) const;

  // ---- capture ----
  // Sorts the list, marks every record not yet captured as waiting and sends those to the host.
  // False (with the alert "Warning") when the deck is not usable, or when there is nothing to
  // capture.
  bool capture(BatchCaptureHost& host);

  // Called after every change of the list or of its order.
  void setChangeObserver(std::function<void()> observer) { observer_ = std::move(observer); }

  // The largest list file read.
  static constexpr std::size_t kMaxListFileBytes = 16u * 1024u * 1024u;

 private:
  BatchListContext context() const;
  void changed();
  bool failImport(const std::string& title, const std::string& message, const std::string& logLine, bool silent);
  bool finishImport(std::vector<BatchCaptureRecordPtr> records, bool silent);

  std::shared_ptr<platform::UserDefaults> defaults_;
  ContextProvider context_;
  std::vector<BatchCaptureRecordPtr> records_;
  std::function<void()> observer_;
};

// Mac OS Roman text as UTF-8.
std::string macRomanToUTF8(std::string_view bytes);

}  // namespace tape
