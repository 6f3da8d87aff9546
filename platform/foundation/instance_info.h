#pragma once
// Bundle information: the identity and per-instance keys of a program. The recorder is one
// binary installed as several instances (Lumaphore1, Lumaphore2, Lumaphore4 … Lumaphore8) that
// differ only in this information, kept in resources/instances/<instance>.plist; the console's
// is resources/console/Info.plist.
#include "platform/foundation/plist.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct BundleInfo {
  PlistDictionary info;

  // The value of any key, null when missing.
  const PlistValue& objectForInfoDictionaryKey(std::string_view key) const { return info[key]; }

  std::string identifier() const;     // "CFBundleIdentifier"
  std::string name() const;           // "CFBundleName"
  std::string executable() const;     // "CFBundleExecutable"
  // "CFBundleShortVersionString" and "CFBundleVersion"; nullopt when missing.
  std::optional<std::string> shortVersion() const;
  std::optional<std::string> version() const;
  int portNumber() const;             // "Port Number", its integer value; 0 when missing
  std::string bonjourSuffix() const;  // "Bonjour Suffix String"
  std::vector<std::string> dateFormats() const;  // "DateFormats"
  bool backgroundOnly() const;        // "LSBackgroundOnly"
};

// The folder of the program's resources: $LUMAPHORE_RESOURCES_DIR when set (an absolute path to
// a folder), else "resources" beside the binary (in the build folder, a link to the source tree's),
// else share/lumaphore/resources beside its bin folder (an installed copy). Nothing else: a
// program holds no path of the machine that built it.
std::string resourcesFolder();

// The folder of an installed program's private modules (the frame decoder plug-in):
// lib/lumaphore beside its bin folder. Empty when the program's own location is unknown.
std::string privateLibraryFolder();

// The recorder's instance names, in order.
const std::vector<std::string>& recorderInstanceNames();
bool isRecorderInstanceName(std::string_view name);

// Chooses the instance from the command line: "--instance NAME" or "--instance=NAME" when
// given (an unknown name gives nullopt and an error), else the name the program was started
// under (the last component of args[0]) when it is an instance name, else "Lumaphore1".
std::optional<std::string> selectInstanceName(const std::vector<std::string>& args, std::string* error = nullptr);

std::optional<BundleInfo> loadBundleInfo(const std::string& plistPath, std::string* error = nullptr);
std::optional<BundleInfo> loadInstanceInfo(std::string_view instanceName, std::string* error = nullptr);
std::optional<BundleInfo> loadConsoleInfo(std::string* error = nullptr);

// The running program's bundle information, set by its main() at start. Before that, the
// information of the instance the binary's name selects, or a minimal recorder identity.
BundleInfo mainBundleInfo();
void setMainBundleInfo(BundleInfo info);

}  // namespace platform
