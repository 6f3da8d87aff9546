#pragma once
// The support folder: its name, its files in order, the size limit with the "_TooLarge" folder
// beside it, and the zip archive made of it with the system's zip tool.
#include "support/profiler.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace support {

// The size above which the largest entries of a support folder are set apart, in bytes.
constexpr std::uint64_t kSupportFolderSizeLimit = 70000000;
// The limit as the user reads it ("70MB").
std::string supportFolderSizeLimitText();

// "%Y%m%d-%H%M" of the date in the local time zone.
std::string supportDateText(double secondsSince1970);
// The host's name with everything but letters and digits removed.
std::string supportHostText(const std::string& hostName);
// The first "<app>-<host>-<date>-<n>" (n from 0 to 99, blanks and apostrophes removed) for which
// neither a folder nor a zip of that name exists in parent; 99 when all exist.
std::string supportFolderName(const std::string& parent, const std::string& applicationName,
                              const std::string& hostText, const std::string& dateText);

// The sum of the sizes of every entry below the folder (folders count with their own size).
std::uint64_t folderSizeAtPath(const std::string& path);

struct SupportFolder {
  std::string path;             // the support folder
  std::string zipPath;          // path + ".zip"
  std::string tooLargePath;     // path + "_TooLarge"
  bool tooLarge = false;          // entries were moved into tooLargePath
  std::vector<std::string> moved;  // names of the entries moved into tooLargePath
};

// Applies the size limit to the folder: when it is above limit, its largest files (never one
// whose name begins with "Schedule (") move into the "_TooLarge" folder beside it until what
// stays is within the limit, and the case's description gets the warning that names them. The
// folder is too large, and "_TooLarge" made, only when some file moved.
void checkSupportFolderSizeBeforeZip(SupportFolder& folder, Profiler& profiler,
                                     std::uint64_t limit = kSupportFolderSizeLimit);

// Makes the support folder in parent and fills it (the three property lists, documents when shown,
// actions, preferences, crash reports, system log, the host's files for the occurrence date),
// then applies the size limit. Failures of single parts are logged and the rest goes on.
SupportFolder createSupportFolderAtPath(const std::string& parent, Profiler& profiler,
                                        ContactSupportWindowController_Delegate& host,
                                        const SupportInformation& info, const std::string& hostName);

// Writes the three property-list files; each returns an error text or empty.
std::string saveApplicationInfosToFileAtPath(const std::string& folder, const Profiler& profiler);
std::string saveXmlSystemProfilerFileAtPath(const std::string& folder, const Profiler& profiler);
std::string saveCustomerInfosToFileAtPath(const std::string& folder, const Profiler& profiler,
                                          const SupportInformation& info);

// Zips the folder beside it ("zip -r -X -y <name>.zip ./<name>" in the parent folder, no shell)
// and calls done on the main thread with whether the archive was made. Only after a made archive
// is the folder itself removed; a failed zip keeps it and logs why.
void zipSupportFolder(const SupportFolder& folder, std::function<void(bool zipped)> done);

}  // namespace support
