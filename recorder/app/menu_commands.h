#pragma once
// The menu commands whose enabled state the application and the main controller decide, and the
// rule both follow: while a recording runs only the Dock menu's Stop is enabled; otherwise Stop is
// not, Record and the preferences are, and any other command is left to the application's base
// class (which enables it).

namespace app {

enum class MenuCommand {
  DockMenuRecord,       // the Dock menu's "Record": the record road
  DockMenuStop,         // the Dock menu's "Stop": the stop road
  ShowPreferencePanel,  // the preferences window
  Other,                // any other command (Quit, About, Help …)
};

// The batch list's menu items: the window, the list files and clearing the list.
enum class BatchListMenuItem { OpenWindow, ImportXML, ImportTabDelimited, ExportXML, Clear };

constexpr bool validateMenuCommand(MenuCommand command, bool recording) {
  if (recording) return command == MenuCommand::DockMenuStop;
  return command != MenuCommand::DockMenuStop;
}

}  // namespace app
