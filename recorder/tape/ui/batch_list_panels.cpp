/*
 * Runs the open and save panels of the batch list's file commands and hands the chosen path to the
 * list's background import or export. An import checks list.importing() before any panel opens, so
 * a second import only beeps. A cancelled panel gives an empty path, and the command then returns
 * false without touching the list.
 */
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
  // The guard lasts until the dialog returns, so the panel's whole modal run is inside it.
  platform::ModalGate::Guard gate;
  return QFileDialog::getOpenFileName(parent, QString::fromLatin1(title), QString(), QString::fromLatin1(filter))
      .toStdString();
}

// The file chosen, or none; none at once (a beep) while an import of the list runs or waits: one
// import at a time from the menu (its items are disabled meanwhile).
std::string chooseFileToImport(QWidget* parent, const BatchCaptureList& list, const char* title, const char* filter) {
  if (list.importing()) {
    QApplication::beep();
    return {};
  }
  return chooseFileToOpen(parent, title, filter);
}

}  // namespace

bool importXMLBatchList(QWidget* parent, BatchCaptureList& list, bool silent) {
  const std::string path = chooseFileToImport(parent, list, "Select an XML batch list file", "XML (*.xml)");
  // A cancelled panel and a refused import both give an empty path, so this one check covers both.
  if (path.empty()) return false;
  list.importXMLFileAtPathInBackground(path, silent);
  return true;
}

bool importTabDelimitedBatchList(QWidget* parent, BatchCaptureList& list, bool silent) {
  const std::string path = chooseFileToImport(parent, list, "Select a tab-delimited batch list file", "Text (*.txt)");
  if (path.empty()) return false;
  list.importTabDelimitedFileAtPathInBackground(path, silent);
  return true;
}

bool exportXMLBatchList(QWidget* parent, const BatchCaptureList& list) {
  QString path;
  {
    // The inner block ends the guard when the dialog returns, so the export starts after the guard
    // is gone.
    platform::ModalGate::Guard gate;
    path = QFileDialog::getSaveFileName(parent, QStringLiteral("Select the destination XML file"), QString(),
                                        QStringLiteral("XML (*.xml)"));
  }
  if (path.isEmpty()) return false;
  // For example "list" becomes "list.xml", while "List.XML" is kept as it is, since the check
  // ignores case.
  if (!path.endsWith(QStringLiteral(".xml"), Qt::CaseInsensitive)) path += QStringLiteral(".xml");
  list.exportXMLFileInBackground(path.toStdString(), [](bool written, const std::string& error) {
    // Success shows nothing; only a failure reaches the log and the alert.
    if (written) return;
    platform::writeProblemToLogf("XML Export Error: {}", error);
    platform::presentAlert({"XML Export Error",
                            "The batch list could not be written: " + error,
                            {"OK"},
                            0,
                            platform::AlertStyle::Critical});
  });
  return true;
}

}  // namespace tape
