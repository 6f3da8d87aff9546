#pragma once
// Doubles for the exporter's collaborators: a recorder cell that has received recording-settings
// replies, and a delegate that keeps what the exporter told it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/export/xml_exporter.h"
#include "platform/foundation/plist.h"

namespace consoletest {

class ExportEndpointDouble : public console::ExportEndpoint {
 public:
  explicit ExportEndpointDouble(std::string name) : name_(std::move(name)) {}
  std::string serverName() const override { return name_; }
  const platform::PlistDictionary* recordingSettings() const override { return settings_ ? &*settings_ : nullptr; }
  std::uint64_t recordingSettingsSerial() const override { return serial_; }
  // A reply arrives.
  void store(platform::PlistDictionary reply) {
    reply.set("angleName", name_);
    settings_ = std::move(reply);
    ++serial_;
  }

 private:
  std::string name_;
  std::optional<platform::PlistDictionary> settings_;
  std::uint64_t serial_ = 0;
};

struct ExportDelegateDouble : console::XMLExporterDelegate {
  std::vector<std::string> failures;
  std::vector<std::string> leftOut;
  void xmlExportFailedWithError(const std::string& message) override { failures.push_back(message); }
  void xmlExportLeftOutAngles(const std::string& message) override { leftOut.push_back(message); }
};

}  // namespace consoletest
