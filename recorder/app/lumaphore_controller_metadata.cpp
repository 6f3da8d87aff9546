// The main controller's side of the user metadata: the metadata window's delegate, the header
// rewrite of a running recording, and the exchange files.
#include "platform/foundation/atomic_file.h"
#include "platform/foundation/log_sink.h"
#include "recorder/app/lumaphore_controller.h"
#include "recorder/app/metadata/metadata_window.h"

namespace app {

// Copies the metadata controller's current user metadata into the settings and saves them to the
// defaults. The file import, the window's change callback, the remote import and the remote clear
// all persist through this one step.
void LumaphoreController::storeUserMetadata() {
  settings_.setUserMetadata(metadata_->userMetadata());
  settings_.saveSettings(*defaults_);
}

// Saves the window's selected keyset name to the defaults as soon as it changes.
void LumaphoreController::selectedKeysetNameDidChange(MetadataWindowController& window) {
  settings_.setSelectedMetadataSetName(window.selectedKeysetName());
  settings_.saveSettings(*defaults_);
}

void LumaphoreController::userMetadataDidChange(MetadataWindowController&) { storeUserMetadata(); }

void LumaphoreController::customMetadataKeysetDidChange(MetadataWindowController&) {
  settings_.setCustomMetadataKeyset(metadata_->customKeyset());
  settings_.saveSettings(*defaults_);
}

// The window's request goes to the overload below; its false result when no take is running is
// dropped here.
void LumaphoreController::writeMetadataToMovie(MetadataWindowController&) { writeMetadataToMovie(); }

// Rewrites the running take's movie header. When not recording it returns false and leaves the
// engine alone; isRecording also ensures grabber_ is set before it is used.
bool LumaphoreController::writeMetadataToMovie() {
  if (!isRecording()) return false;
  grabber_->createMovieHeader();
  return true;
}

// The settings are stored only after both the bounded read (at most kMaxMetadataFileBytes) and the
// import succeed; either failure is logged and returns false.
bool LumaphoreController::importXMLMetadataFileAtPath(const std::string& path) {
  std::string reason;
  const auto bytes = platform::readFileBounded(path, kMaxMetadataFileBytes, &reason);
  if (!bytes) {
    platform::writeToLog("Could not read XML document.");
    return false;
  }
  if (!metadata_->importXMLMetadata(*bytes, &reason)) {
    platform::writeProblemToLogf("The XML document cannot be imported ({})", reason);
    return false;
  }
  storeUserMetadata();
  return true;
}

bool LumaphoreController::exportXMLMetadataFileAtPath(const std::string& path) {
  // Writes the exported XML atomically with mode 0644, so a failed write never leaves a
  // half-written file at path.
  return platform::writeFileAtomically(path, metadata_->exportXMLMetadata(), 0644);
}

// Works like the file import but starts from bytes already received; nothing here limits their
// size.
bool MetadataRemoteDocument::importXML(std::string_view bytes) {
  std::string reason;
  if (!controller_.metadataController().importXMLMetadata(bytes, &reason)) {
    platform::writeProblemToLogf("The XML document cannot be imported ({})", reason);
    return false;
  }
  controller_.storeUserMetadata();
  return true;
}

std::optional<std::string> MetadataRemoteDocument::exportXML() const {
  return controller_.metadataController().exportXMLMetadata();
}

// Empties the user metadata and saves the empty set, so the cleared state is kept.
void MetadataRemoteDocument::clear() {
  controller_.metadataController().setUserMetadata({});
  controller_.storeUserMetadata();
}

}  // namespace app
