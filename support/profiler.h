#pragma once
// The support case: the customer's answers in the Contact Support window, the occurrence date,
// the computer's model name and system profile, and the copying of the case's files (documents,
// host files, script actions, preferences without secrets, crash reports, the system log) into a
// support folder.
#include "platform/foundation/plist.h"
#include "support/quorvan_application.h"

#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace support {

class ProfilerDelegate_Protocol {
 public:
  virtual ~ProfilerDelegate_Protocol() = default;
  virtual void systemProfileRetrieved() {}
  virtual void supportFolderZipped() {}
  virtual void ticketListingRetrieved() {}
  virtual void deviceModelNameRetrieved() {}
  virtual SupportInformation applicationInfo() = 0;
};

// The value of key in a support information list, or an empty text.
std::string supportValue(const SupportInformation& info, std::string_view key);

// Whether a preferences key holds a secret (a password, a hash or salt of one, a credential, a
// token): such entries are removed, at any depth, from every preferences file copied into a
// support folder.
bool isSecretPreferenceKey(std::string_view key);
// The property list without its secret entries, at any depth.
platform::PlistValue withoutSecrets(platform::PlistValue value);

class Profiler {
 public:
  explicit Profiler(ProfilerDelegate_Protocol* delegate);

  // Where the case looks for its files; each may be changed before a folder is made (tests point
  // them at fixtures).
  struct Sources {
    std::string preferencesFile;        // the application's preferences file
    std::string actionsFolder;          // the instance's script actions ("Actions"), empty: none
    std::vector<std::string> crashFolders;  // folders of our own crash reports
    std::vector<std::string> systemLogCandidates;  // fallback system log files, oldest first
    std::vector<std::string> journalIdentifiers;   // the programs' names in journald; empty: no journald
    std::string journalctl = "journalctl";
  };
  Sources& sources() { return sources_; }
  // The running program's sources: its preferences file, the "Actions" folder of its data folder
  // (when it has script actions), the crash folder in its state folder, journald for its program
  // names when journalctl is installed, else the rotated system logs.
  static Sources standardSources(const std::string& bundleName, std::vector<std::string> programNames,
                                 bool withActions);

  bool alreadySearchedInDB() const { return alreadySearchedInDB_; }
  void setAlreadySearchedInDB(bool on) { alreadySearchedInDB_ = on; }
  bool agree() const { return agree_; }
  void setAgree(bool on) { agree_ = on; }

  // Seconds since 1970; 0 (1 January 1970) when none is set.
  double occuredDate() const { return occuredDate_.value_or(0.0); }
  bool hasOccuredDate() const { return occuredDate_.has_value(); }
  void setOccuredDate(std::optional<double> secondsSince1970) { occuredDate_ = secondsSince1970; }

  const std::vector<std::string>& documentsInvolved() const { return documentsInvolved_; }
  void setPaylistInvolved(std::vector<std::string> paths) { documentsInvolved_ = std::move(paths); }
  const std::vector<std::string>& supportFilesPath() const { return supportFilesPath_; }
  void setSupportFilesPath(std::vector<std::string> paths) { supportFilesPath_ = std::move(paths); }

  std::string requesterType() const { return requesterType_; }
  void setRequesterType(std::string type) { requesterType_ = std::move(type); }

  const platform::PlistArray& xmlSystemProfile() const { return xmlSystemProfile_; }
  bool hasSystemProfile() const { return hasSystemProfile_; }
  void setXmlSystemProfile(platform::PlistArray profile);

  const std::string& applicationName() const { return applicationName_; }
  void setApplicationName(std::string name) { applicationName_ = std::move(name); }
  const std::string& version() const { return version_; }
  void setVersion(std::string version) { version_ = std::move(version); }
  const std::string& deviceModelName() const { return deviceModelName_; }
  void setDeviceModelName(std::string name) { deviceModelName_ = std::move(name); }

  ProfilerDelegate_Protocol* delegate() const { return delegate_; }
  void setDelegate(ProfilerDelegate_Protocol* delegate) { delegate_ = delegate; }

  // The customer's answers: read in their JSON-safe form; the address is stored without blanks.
  std::string yourName() const { return makeStringComplientForJsonFormat(yourName_); }
  std::string yourCompany() const { return makeStringComplientForJsonFormat(yourCompany_); }
  std::string email() const { return makeStringComplientForJsonFormat(email_); }
  std::string title() const { return makeStringComplientForJsonFormat(title_); }
  std::string endUserCompany() const { return makeStringComplientForJsonFormat(endUserCompany_); }
  void setYourName(std::string s) { yourName_ = std::move(s); }
  void setYourCompany(std::string s) { yourCompany_ = std::move(s); }
  void setTitle(std::string s) { title_ = std::move(s); }
  void setEndUserCompany(std::string s) { endUserCompany_ = std::move(s); }
  void setEmail(const std::string& s);
  const std::string& problemDescription() const { return problemDescription_; }
  void setProblemDescription(std::string s) { problemDescription_ = std::move(s); }

  // Double quotation marks become apostrophes, backslashes go, tabs and line feeds become the
  // two-character escapes "\t" and "\n".
  static std::string makeStringComplientForJsonFormat(const std::string& text);
  // The text after the first start text up to the end character (or the end of the text, or
  // position 100,000); nullopt when the start text does not occur.
  static std::optional<std::string> stringBetween(const std::string& start, const std::string& text, char endChar);

  // Reads the computer's model name and tells the delegate.
  void getDeviceModelName();
  // Gathers the system profile in the background and tells the delegate on the main thread.
  void gatherXmlSystemProfileThread();
  bool isGatheringSystemProfile() const { return gathering_; }

  std::string gatherApplicationName() const;
  std::string gatherVersion() const;

  // Each copies its part into the support folder; failures leave the part out.
  void copyDocumentsInvolvedFilesAtPath(const std::string& folder) const;
  void copySupportFilesAtPath(const std::string& folder) const;
  void copyPreferencesFilesAtPath(const std::string& folder) const;
  void copyActionsFolderToPath(const std::string& folder) const;
  void copyCrashLogToPath(const std::string& folder) const;
  void copySystemLogsToPath(const std::string& folder) const;

 private:
  ProfilerDelegate_Protocol* delegate_;
  Sources sources_;
  platform::PlistArray xmlSystemProfile_;
  bool hasSystemProfile_ = false;
  bool gathering_ = false;
  // Released with the case: work handed back to the main thread checks it first.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string applicationName_, version_;
  std::string yourName_, yourCompany_, email_, title_, endUserCompany_;
  std::string problemDescription_;
  std::string requesterType_;
  bool agree_ = false;
  bool alreadySearchedInDB_ = false;
  std::optional<double> occuredDate_;
  std::vector<std::string> documentsInvolved_;
  std::vector<std::string> supportFilesPath_;
  std::string deviceModelName_ = "unknown_device";
};

}  // namespace support
