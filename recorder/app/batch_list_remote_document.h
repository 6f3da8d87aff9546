#pragma once
// The application's batch-capture list as the remote words import, export and clear it (files of
// the Batch Lists folder). None while the application has no list.
#include "recorder/automation/remote_command_target.h"

namespace tape {
class BatchCaptureList;
}

namespace app {

class BatchListRemoteDocument : public automation::RemoteDocument {
 public:
  // Reads the XML list without alerts; the list changes (and is saved) only when it is accepted.
  bool importXML(std::string_view bytes) override;
  // The same, read and checked off the main thread.
  void importXMLInBackground(std::function<std::optional<std::string>()> read, std::function<void(bool)> done) override;
  std::size_t maxImportBytes() const override;
  std::optional<std::string> exportXML() const override;
  // The same, made and written off the main thread.
  void exportXMLInBackground(std::function<bool(const std::optional<std::string>&)> write,
                             std::function<void(bool)> done) const override;
  // Empties the list and saves it.
  void clear() override;
  // The shared list this document stands for, or null.
  static tape::BatchCaptureList* list();
};

}  // namespace app
