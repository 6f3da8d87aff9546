#pragma once
// The batch list's file commands with their panels: import an XML or a tab-delimited list chosen
// in an open panel, export the list as XML to a file chosen in a save panel. Import alerts are
// shown unless silent; an export that cannot be written is reported.
class QWidget;

namespace tape {

class BatchCaptureList;

// Each true when a file was chosen: it is then read, parsed and checked off the main thread, and the
// list changes (or the refusal is told) later on the main thread. While an import of the list
// runs or waits it only beeps (false).
bool importXMLBatchList(QWidget* parent, BatchCaptureList& list, bool silent);
bool importTabDelimitedBatchList(QWidget* parent, BatchCaptureList& list, bool silent);
// True when a file was chosen (".xml" added when the name has no such ending): the list as it is
// now is written there off the main thread; a failure is told then in an alert and the log.
bool exportXMLBatchList(QWidget* parent, const BatchCaptureList& list);

}  // namespace tape
