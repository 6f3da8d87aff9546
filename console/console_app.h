#pragma once
// The console's application class: the maker's application class in its console form (build
// version in the support information, no document pane in the support window), with the console's
// log, which is the system log.
#include "support/quorvan_application.h"

#include <optional>
#include <string>

class LumaphoreControllApp : public support::QuorvanApplication {
 public:
  LumaphoreControllApp(int& argc, char** argv);

  // Writes one message to the system log (outside text in it is escaped).
  static void writeStringToLog(const std::string& message);

  platform::BundleInfo applicationMainBundle() const override;
  bool showInvolvedDocumentsView() override { return false; }
  std::optional<std::vector<std::string>> supportFilePathsWithDate(double) override { return std::nullopt; }
};
