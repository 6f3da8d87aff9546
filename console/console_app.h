#pragma once
// The console's application class: its identity for the support framework and its log, which is
// the system log.
#include <optional>
#include <string>

class LumaphoreControllApp {
 public:
  // Writes one message to the system log (outside text in it is escaped).
  static void writeStringToLog(const std::string& message);
  static std::string applicationBundleName();
  // The support window shows no document pane.
  static bool showInvolvedPlaylistsView() { return false; }
  // The operating system's version text, or none.
  static std::optional<std::string> macOSVersionString();
  static std::optional<std::string> supportFilePatshWithDate() { return std::nullopt; }
};
