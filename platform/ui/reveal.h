#pragma once
// Showing a file or folder in the desktop's file manager, selected in its parent folder.
#include <string>

namespace platform {

// Asks the file manager on the session bus (org.freedesktop.FileManager1.ShowItems); when there is
// none, opens the parent folder with xdg-open (no shell). Returns false when neither could be asked.
bool revealInFileManager(const std::string& path);

}  // namespace platform
