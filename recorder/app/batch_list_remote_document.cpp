/*
 * Exposes the shared batch-capture list to remote commands. Each operation fails, or does nothing,
 * when there is no shared list. The background versions adapt the caller's callbacks to the list's
 * own signatures.
 */
#include "recorder/app/batch_list_remote_document.h"

#include "recorder/tape/batch_capture_list.h"

namespace app {

tape::BatchCaptureList* BatchListRemoteDocument::list() { return tape::BatchCaptureList::shared(); }

bool BatchListRemoteDocument::importXML(std::string_view bytes) {
  tape::BatchCaptureList* batch = list();
  // false without a list; otherwise the list's own verdict on the data.
  return batch && batch->importXMLData(bytes, true);
}

void BatchListRemoteDocument::importXMLInBackground(std::function<std::optional<std::string>()> read,
                                                    std::function<void(bool)> done) {
  tape::BatchCaptureList* batch = list();
  // With no list, done is called at once, on the calling thread, with false.
  if (!batch) return done(false);
  batch->importXMLFileInBackground(std::move(read), std::move(done));
}

std::size_t BatchListRemoteDocument::maxImportBytes() const { return tape::BatchCaptureList::kMaxListFileBytes; }

std::optional<std::string> BatchListRemoteDocument::exportXML() const {
  tape::BatchCaptureList* batch = list();
  if (!batch) return std::nullopt;
  return batch->exportXMLData();
}

void BatchListRemoteDocument::exportXMLInBackground(std::function<bool(const std::optional<std::string>&)> write,
                                                    std::function<void(bool)> done) const {
  tape::BatchCaptureList* batch = list();
  if (!batch) return done(false);
  // The list's extra error-string argument is ignored by write, and its message is dropped before
  // done, so callers see only success or failure.
  batch->exportXMLInBackground(
      [write = std::move(write)](const std::optional<std::string>& bytes, std::string*) { return write(bytes); },
      [done = std::move(done)](bool written, const std::string&) { done(written); });
}

void BatchListRemoteDocument::clear() {
  if (tape::BatchCaptureList* batch = list()) {
    batch->clear();
    // Saving after clearing makes the emptied list persist.
    batch->save();
  }
}

}  // namespace app
