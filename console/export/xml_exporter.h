#pragma once
// The multicam export driver: turns the recording settings of the gang's recorders into one
// FCPXML document, writes it into the export folder under the gang recording's name and, when
// asked, hands it to the editing application. Every failure reaches the delegate as one message.
#include "platform/foundation/plist.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace console {

// One gang recorder as the console knows it. The console owns its endpoints; the exporter reads
// the recording settings they cached when it runs.
class ExportEndpoint {
 public:
  virtual ~ExportEndpoint() = default;
  // The recorder's display name, for reports.
  virtual std::string serverName() const = 0;
  // The last recording-settings reply with the console's "angleName", or null before any.
  virtual const platform::PlistDictionary* recordingSettings() const = 0;
  // Grows with every reply stored; 0 before the first.
  virtual std::uint64_t recordingSettingsSerial() const = 0;
};

class XMLExporterDelegate {
 public:
  virtual ~XMLExporterDelegate() = default;
  // The one failure message of an export.
  virtual void xmlExportFailedWithError(const std::string& message) = 0;
  // Recorders left out of an export that was written, one line each.
  virtual void xmlExportLeftOutAngles(const std::string& /*message*/) {}
};

// User defaults of the console, looked up by key (a null value when absent).
using DefaultsLookup = std::function<platform::PlistValue(std::string_view key)>;

class FinalCutProXMLExporter {
 public:
  // Reads "FCPXEraseExistingXML", "FCPXExportReadablePath" and "FCPExportBookmark".
  explicit FinalCutProXMLExporter(DefaultsLookup defaults);

  // What an endpoint had cached when the gang's Record was sent: only a reply stored later,
  // naming another clip, describes the recording the gang has just started.
  // A recorder that was already recording (or paused) at the Record keeps its take: its next reply
  // describes that take even though it names the same clip.
  struct RecordStart {
    std::uint64_t serial = 0;
    std::optional<std::string> clipUniqueID;
    bool takeUnderWay = false;
    static RecordStart of(const ExportEndpoint& endpoint);
  };

  void setDelegate(XMLExporterDelegate* delegate) { delegate_ = delegate; }
  // Keeps the endpoints with what each had cached at the gang's Record (one entry per endpoint).
  void setServerInfo(std::vector<std::shared_ptr<ExportEndpoint>> endpoints, std::vector<RecordStart> atRecord);
  // The same, taking what each endpoint has cached now as its state at the Record.
  void setServerInfo(std::vector<std::shared_ptr<ExportEndpoint>> endpoints);
  // A gang recorder the console could not ask (one line: its name and why); reported with the
  // angles the export leaves out.
  void addLeftOutAngle(std::string line) { leftOutBefore_.push_back(std::move(line)); }
  // Runs one export with the options "displayName" (text) and "isInterlaced" (boolean, optional).
  void exportXMLWithMulticamOptions(const platform::PlistDictionary& options);

  // The Desktop folder, or the home folder when there is no Desktop.
  static std::string defaultXMLExportURL();

  bool eraseExistingXML() const { return eraseExistingXML_; }
  const std::string& exportDirectoryPath() const { return exportDirectoryPath_; }
  // The path of the file the last export wrote (empty when it wrote none).
  const std::string& writtenPath() const { return writtenPath_; }

 private:
  bool writeDocument(const std::string& folder, const std::string& baseName,
                     const std::function<std::string(const std::optional<std::string>&)>& makeData,
                     const std::optional<std::string>& projectName, std::string& path);

  DefaultsLookup defaults_;
  bool eraseExistingXML_ = false;
  std::string exportDirectoryPath_;
  std::optional<platform::PlistData> exportDirectoryBookmark_;
  std::vector<std::shared_ptr<ExportEndpoint>> serverInfo_;
  std::vector<RecordStart> snapshots_;
  std::vector<std::string> leftOutBefore_;
  XMLExporterDelegate* delegate_ = nullptr;
  std::string writtenPath_;
};

}  // namespace console
