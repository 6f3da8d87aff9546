/*
 * An application base class that adds crash reporting, support-menu actions and the host side of
 * the Contact Support window. finishLaunching installs the crash reporter and creates the support
 * window through a process-wide factory; contactSupport creates it lazily, too, when the factory
 * appears later. notify watches key presses on the recorder build for the manual crash key, which
 * aborts into the installed SIGABRT report. supportInformation builds the ordered key-value list
 * that the support case lists and from which the version text is read.
 */
#include "support/quorvan_application.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "support/contact_support_window_controller.h"
#include "support/crash_reporter.h"
#include "support/system_version.h"

#include <QDesktopServices>
#include <QKeyEvent>
#include <QUrl>
#include <cstdlib>

namespace support {
namespace {
// A function-local static, so the factory exists on first use whatever the order of static
// initialization; it is shared by all application instances.
QuorvanApplication::SupportWindowFactory& supportWindowFactory() {
  static QuorvanApplication::SupportWindowFactory factory;
  return factory;
}
}  // namespace

QuorvanApplication::QuorvanApplication(int& argc, char** argv, bool isRecorder)
    : QApplication(argc, argv), isRecorder_(isRecorder) {}

QuorvanApplication::~QuorvanApplication() = default;

void QuorvanApplication::setSupportWindowFactory(SupportWindowFactory factory) {
  supportWindowFactory() = std::move(factory);
}

void QuorvanApplication::finishLaunching() {
  // Installed first, so that a crash during the rest of launching is already reported.
  installCrashReporter(applicationBundleName(), applicationBundleVersionString());
  // When no factory is set yet, the support window controller's install is called with the build
  // flag, and the factory is checked again below.
  if (!supportWindowFactory()) ContactSupportWindowController::install(isRecorder_, isRecorder_);
  // The window is created at most once; a later call keeps the existing one.
  if (!contactSupportWindowController_ && supportWindowFactory())
    contactSupportWindowController_ = supportWindowFactory()(*this);
}

bool QuorvanApplication::isManualCrashKey(int key, Qt::KeyboardModifiers modifiers) {
  const Qt::KeyboardModifiers all = Qt::AltModifier | Qt::MetaModifier | Qt::ShiftModifier | Qt::ControlModifier;
  // All four modifiers must be held; other modifier bits do not matter because of the mask.
  // Control+Shift+Alt+Meta with Backspace matches, the same without Meta does not.
  return key == Qt::Key_Backspace && (modifiers & all) == all;
}

bool QuorvanApplication::notify(QObject* receiver, QEvent* event) {
  if (isRecorder_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (isManualCrashKey(key->key(), key->modifiers())) {
      platform::writeToSystemLog("Crashing manually.");
      // abort raises SIGABRT, which the crash reporter handles, so a manual crash leaves a report.
      std::abort();
    }
  }
  return QApplication::notify(receiver, event);
}

std::string QuorvanApplication::knowledgeBaseURL(const std::string& helpDeskHost) {
  if (helpDeskHost.empty()) return {};
  QUrl url;
  url.setScheme("https");
  url.setHost(QString::fromStdString(helpDeskHost), QUrl::StrictMode);
  url.setPath("/forums");
  if (!url.isValid() || url.host().isEmpty()) return {};
  return url.toString().toStdString();
}

void QuorvanApplication::searchKnowledgeBase() {
  const auto defaults = platform::UserDefaults::standard();
  const std::string url = knowledgeBaseURL(defaults ? defaults->stringForKey("HelpDeskHost") : std::string());
  if (url.empty()) {
    platform::writeToLog("The help desk's host is not set (HelpDeskHost); the knowledge base cannot be opened.", true);
    return;
  }
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void QuorvanApplication::contactSupport() {
  // Created on first use when the factory was installed only after launching.
  if (!contactSupportWindowController_ && supportWindowFactory())
    contactSupportWindowController_ = supportWindowFactory()(*this);
  if (contactSupportWindowController_)
    contactSupportWindowController_->showWindow();
  else
    platform::writeToLog("Contact Support is not available in this build.", true);
}

platform::BundleInfo QuorvanApplication::applicationMainBundle() const { return platform::mainBundleInfo(); }

std::string QuorvanApplication::applicationBundleName() const { return applicationMainBundle().name(); }

std::string QuorvanApplication::applicationBundleVersionString() const {
  // Index 1 is "bundleVersion" in supportInformation's fixed order; passing no system version
  // avoids reading it just for the version text.
  return supportInformation(applicationMainBundle(), isRecorder_, std::nullopt)[1].second;
}

std::optional<std::string> QuorvanApplication::applicationCrashReportIdentifier() const {
  const auto& value = applicationMainBundle().objectForInfoDictionaryKey("crashReportIdentifier");
  // Only a string value is returned; a missing key or any other type gives nullopt.
  if (const std::string* s = value.string()) return *s;
  return std::nullopt;
}

SupportInformation QuorvanApplication::supportInformation(const platform::BundleInfo& bundle, bool isRecorder,
                                                          const std::optional<std::string>& systemVersion) {
  // Keys are always added in the same order: name, version, system version, then the recorder-only
  // key; callers rely on that order by index.
  SupportInformation info;
  info.emplace_back("bundleName", bundle.name());
  info.emplace_back("bundleVersion", (isRecorder ? bundle.shortVersion() : bundle.version()).value_or(std::string()));
  // A system whose version cannot be read still gets the key, with an empty text, so that every
  // support case lists the same fields.
  info.emplace_back("macOSVersionString", systemVersion.value_or(std::string()));
  if (isRecorder) info.emplace_back("contactSupportVersion", "1.0.3");
  return info;
}

SupportInformation QuorvanApplication::applicationInformationForSupport() {
  return supportInformation(applicationMainBundle(), isRecorder_, macOSVersionString());
}

std::optional<std::string> QuorvanApplication::macOSVersionString() { return systemVersionString(); }

unsigned QuorvanApplication::macOSVersion() { return systemGeneration(); }

}  // namespace support
