#include "recorder/tape/ui/batch_list_panels.h"

#include <QApplication>
#include <QFileDialog>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/run_loop.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/tape/batch_capture_list.h"

namespace tape {

namespace {

std::string chooseFileToOpen(QWidget* parent, const char* title, const char* filter) {
  platform::ModalGate::Guard gate;
  return QFileDialog::getOpenFileName(parent, QString::fromLatin1(title), QString(), QString::fromLatin1(filter))
      .toStdString();
}

}  // namespace

bool importXMLBatchList(QWidget* parent, BatchCaptureList& list, bool silent) {
  // One import at a time from the menu (its item is disabled meanwhile).
  if (list.importing()) {
    QApplication::beep();
    return false;
  }
  const std::string path = chooseFileToOpen(parent, "Select an XML batch list file", "XML (*.xml)");
  if (path.empty()) return false;
  list.importXMLFileAtPathInBackground(path, silent);
  return true;
}

bool importTabDelimitedBatchList(QWidget* parent, BatchCaptureList& list, bool silent) {
  const std::string path = chooseFileToOpen(parent, "Select a tab-delimited batch list file", "Text (*.txt)");
  return !path.empty() && list.importTabDelimitedFile(path, silent);
}

bool exportXMLBatchList(QWidget* parent, const BatchCaptureList& list) {
  QString path;
  {
    platform::ModalGate::Guard gate;
    path = QFileDialog::getSaveFileName(parent, QStringLiteral("Select the destination XML file"), QString(),
                                        QStringLiteral("XML (*.xml)"));
  }
  if (path.isEmpty()) return false;
  if (!path.endsWith(QStringLiteral(".xml"), Qt::CaseInsensitive)) path += QStringLiteral(".xml");
  list.exportXMLFileInBackground(path.toStdString(), [](bool written, const std::string& error) {
    if (written) return;
    platform::writeProblemToLogf("XML Export Error: {}", error);
    platform::presentAlert({"XML Export Error", "The batch list could not be written: " + error, {"OK"}, 0,
                            platform::AlertStyle::Critical});
  });
  return true;
}

}  // namespace tape
