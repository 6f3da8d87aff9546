#pragma once
// The hand-off of a new recording to the editing application: a one-clip edit list in the XML
// interchange format "xmeml" (version 4) that imports the take's movie as a master clip into the
// editor's open project, opened with the editor named by the user default "Edit List Application"
// (a desktop-file ID), else with xdg-open. Programs run without a shell.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app {

inline constexpr const char* kEditListApplicationKey = "Edit List Application";

class FCPXMLImportExport {
 public:
  // The document's bytes. The time base is the rate rounded to a whole number, with "ntsc"
  // "TRUE" when the rate is not whole (29.97 gives 30); the duration is the frames in the
  // planned length, truncated. Every text is escaped by the XML writer.
  static std::string createXMLDataForClip(const std::string& clipName, const std::string& filePath,
                                          double durationInSeconds, double framesPerSecond,
                                          const std::string& projectName);
};

// The file URL of an absolute path, every byte outside the unreserved set and "/" escaped.
std::string fileURLForPath(const std::string& path);

// A program with its arguments.
struct ProgramLaunch {
  std::string program;
  std::vector<std::string> arguments;
};

// How to open `file`: the "Exec" line of the desktop file with that ID (looked up in the XDG data
// folders' "applications"), its field codes given the file (%f, %F) or its URL (%u, %U) and the
// others dropped; without an ID, or when the desktop file is missing or unusable, xdg-open.
ProgramLaunch launchForDocument(const std::string& file, const std::string& desktopFileID);

// The arguments of a desktop file's Exec value, split as the desktop-entry rules quote them;
// nothing when the quoting is broken.
std::optional<std::vector<std::string>> splitDesktopExec(const std::string& exec);

}  // namespace app
