#pragma once
// The maker's application class: both the recorder's and the console's application classes
// derive from it. It gives the system-version queries, the manual crash key (recorder), the
// support menu actions and the host side of the support framework.
#include "platform/foundation/instance_info.h"

#include <QApplication>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

// Support information: string keys and string values, in the order the support case lists them.
using SupportInformation = std::vector<std::pair<std::string, std::string>>;

// What the support window asks of its host. Every host answers all three; the application base
// class gives the default answers.
class ContactSupportWindowController_Delegate {
 public:
  virtual ~ContactSupportWindowController_Delegate() = default;
  virtual bool showInvolvedDocumentsView() { return false; }
  // Extra files for a support case whose problem occurred at the given time (seconds since 1970).
  virtual std::optional<std::vector<std::string>> supportFilePathsWithDate(double secondsSince1970) {
    (void)secondsSince1970;
    return std::nullopt;
  }
  virtual SupportInformation applicationInformationForSupport() = 0;
};

class QuorvanApplication : public QApplication, public ContactSupportWindowController_Delegate {
  Q_OBJECT
 public:
  // isRecorder: the recorder's build (manual crash key, support-framework version in the
  // support information, "CFBundleShortVersionString" as version text); the console's build
  // reads "CFBundleVersion".
  QuorvanApplication(int& argc, char** argv, bool isRecorder);
  ~QuorvanApplication() override;

  // The end of launching, after the platform's own: the support window controller is made
  // when it does not exist yet (by the factory that the support framework installs).
  virtual void finishLaunching();

  // Event dispatch: the manual crash key is looked at here on the recorder.
  bool notify(QObject* receiver, QEvent* event) override;

  // Support menu actions.
  void searchKnowledgeBase();
  void contactSupport();

  SupportInformation applicationInformationForSupport() override;
  // The dictionary itself, from a bundle's information: bundle name, version text (short version
  // on the recorder, build version on the console), the system version, and on the recorder the
  // support framework's version.
  static SupportInformation supportInformation(const platform::BundleInfo& bundle, bool isRecorder,
                                               const std::optional<std::string>& systemVersion);

  virtual platform::BundleInfo applicationMainBundle() const;
  std::string applicationBundleName() const;
  std::string applicationBundleVersionString() const;
  std::optional<std::string> applicationCrashReportIdentifier() const;

  // The knowledge-base page: "/forums" on the help desk's host over HTTPS. The host is the
  // default "HelpDeskHost"; an empty or malformed host gives an empty text.
  static std::string knowledgeBaseURL(const std::string& helpDeskHost);

  // Whether a key press is the manual crash key: Alt (Option), Meta (Command), Shift and Control
  // together with Backspace (the Mac Delete key).
  static bool isManualCrashKey(int key, Qt::KeyboardModifiers modifiers);

  // System-version queries (class operations).
  static std::optional<std::string> macOSVersionString();
  static unsigned macOSVersion();
  static bool isRunningOnYosemiteOrLater() { return macOSVersion() > 4; }
  static bool isRunningOnMavericksOrLater() { return macOSVersion() > 3; }
  static bool isRunningOnMountainLionOrLater() { return macOSVersion() > 2; }
  static bool isRunningOnLionOrLater() { return macOSVersion() > 1; }
  static bool isRunningOnSnowLeopardOrLater() { return macOSVersion() > 0; }
  static bool isRunningOnLeopardOrLater() { return true; }

  // The support framework installs how its window controller is made and shown; until it
  // does, Contact Support only logs that it is not available.
  struct SupportWindow {
    virtual ~SupportWindow() = default;
    virtual void showWindow() = 0;
  };
  using SupportWindowFactory = std::function<std::unique_ptr<SupportWindow>(QuorvanApplication&)>;
  static void setSupportWindowFactory(SupportWindowFactory factory);
  SupportWindow* contactSupportWindowController() const { return contactSupportWindowController_.get(); }

 private:
  bool isRecorder_;
  std::unique_ptr<SupportWindow> contactSupportWindowController_;
};

}  // namespace support
