/*
 * Reads a program's bundle information from property-list files and keeps the running program's
 * own copy. resourcesFolder() finds the resources by an environment variable, then by the binary's
 * location read from /proc/self/exe; loadInstanceInfo() and loadConsoleInfo() build paths under
 * that folder, and loadBundleInfo() accepts only a dictionary at the top. selectInstanceName()
 * picks the instance from the command line. The process-wide copy lives in a function-local slot
 * under its own mutex; mainBundleInfo() fills it lazily when setMainBundleInfo() has not run yet.
 */
#include "platform/foundation/instance_info.h"

#include "platform/foundation/plist_xml.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace platform {
namespace {

// Numbers count as text too, converted by toString(); any other kind of value, like a missing key,
// gives nullopt, which the accessors below turn into "" or pass on.
std::optional<std::string> stringValue(const PlistDictionary& info, std::string_view key) {
  if (const PlistValue* v = info.find(key); v && (v->isString() || v->isNumber())) return v->toString();
  return std::nullopt;
}

// The error_code form never throws: a missing or unreadable path just reads as not a folder.
bool isFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The folder of the running binary, resolved through the link; empty when the link cannot be read,
// which callers take as "location unknown".
std::string executableFolder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

// "/usr/bin/rec" gives "rec"; a path with no slash is returned whole.
std::string baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Function-local statics, so the mutex and slot exist before any first use, even one made during
// static initialisation.
std::mutex& mainMutex() {
  static std::mutex m;
  return m;
}

std::optional<BundleInfo>& mainSlot() {
  static std::optional<BundleInfo> slot;
  return slot;
}

// A binary started under an instance name takes that instance's plist when it loads; any other
// name, or a plist that fails to load, gives only the three fixed identity keys.
BundleInfo fallbackInfo() {
  std::error_code ec;
  const std::string self = baseName(fs::read_symlink("/proc/self/exe", ec).string());
  if (!ec && isRecorderInstanceName(self))
    if (auto info = loadInstanceInfo(self)) return *info;
  BundleInfo info;
  info.info.set("CFBundleIdentifier", "com.quorvanmedia.Lumaphore");
  info.info.set("CFBundleName", "Lumaphore");
  info.info.set("CFBundleExecutable", "lumaphore");
  return info;
}

}  // namespace

std::string BundleInfo::identifier() const { return stringValue(info, "CFBundleIdentifier").value_or(""); }
std::string BundleInfo::name() const { return stringValue(info, "CFBundleName").value_or(""); }
std::string BundleInfo::executable() const { return stringValue(info, "CFBundleExecutable").value_or(""); }
std::optional<std::string> BundleInfo::shortVersion() const { return stringValue(info, "CFBundleShortVersionString"); }
std::optional<std::string> BundleInfo::version() const { return stringValue(info, "CFBundleVersion"); }
int BundleInfo::portNumber() const { return info["Port Number"].toInt(); }
std::string BundleInfo::bonjourSuffix() const { return stringValue(info, "Bonjour Suffix String").value_or(""); }
bool BundleInfo::backgroundOnly() const { return info["LSBackgroundOnly"].toBool(); }

// Entries that are not strings are skipped, so the result can be shorter than the plist array; a
// missing key or a non-array gives an empty list.
std::vector<std::string> BundleInfo::dateFormats() const {
  std::vector<std::string> out;
  if (const PlistArray* formats = info["DateFormats"].array())
    for (const auto& f : *formats)
      if (const std::string* s = f.string()) out.push_back(*s);
  return out;
}

std::string resourcesFolder() {
  // Only an absolute path that is an existing folder is taken; a relative or stale value falls
  // through to the binary's location.
  if (const char* env = std::getenv("LUMAPHORE_RESOURCES_DIR"); env && env[0] == '/' && isFolder(env)) return env;
  const std::string exeFolder = executableFolder();
  if (!exeFolder.empty()) {
    const fs::path beside = fs::path(exeFolder) / "resources";
    // Each candidate counts only when it holds an "instances" folder, so a stray "resources"
    // folder without one is passed over.
    if (isFolder(beside / "instances")) return beside.string();
    const fs::path installed = fs::path(exeFolder).parent_path() / "share" / "lumaphore" / "resources";
    if (isFolder(installed / "instances")) return installed.string();
  }
  // Nothing found: the path beside the binary is returned anyway, or a bare relative "resources"
  // when the binary's location is unknown, so later loads fail with a file error.
  return exeFolder.empty() ? std::string("resources") : (fs::path(exeFolder) / "resources").string();
}

std::string privateLibraryFolder() {
  const std::string exeFolder = executableFolder();
  if (exeFolder.empty()) return {};
  return (fs::path(exeFolder).parent_path() / "lib" / "lumaphore").string();
}

const std::vector<std::string>& recorderInstanceNames() {
  static const std::vector<std::string> names = {"Lumaphore1", "Lumaphore2", "Lumaphore4", "Lumaphore5",
                                                 "Lumaphore6", "Lumaphore7", "Lumaphore8"};
  return names;
}

bool isRecorderInstanceName(std::string_view name) {
  const auto& names = recorderInstanceNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::optional<std::string> selectInstanceName(const std::vector<std::string>& args, std::string* error) {
  // args[0] is the program path, so options start at index 1; the first --instance option found
  // wins and later ones are not looked at.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::optional<std::string> chosen;
    if (args[i] == "--instance") {
      if (i + 1 >= args.size()) {
        if (error) *error = "--instance needs an instance name";
        return std::nullopt;
      }
      chosen = args[i + 1];
    } else if (args[i].rfind("--instance=", 0) == 0) {
      // 11 is the length of "--instance=", so "--instance=X" yields "X"; an empty value fails the
      // name check below.
      chosen = args[i].substr(11);
    }
    if (!chosen) continue;
    if (!isRecorderInstanceName(*chosen)) {
      if (error) *error = "unknown instance \"" + *chosen + "\"";
      return std::nullopt;
    }
    return chosen;
  }
  if (!args.empty()) {
    const std::string self = baseName(args[0]);
    if (isRecorderInstanceName(self)) return self;
  }
  // No option and no instance name in args[0]: the first name of the list.
  return recorderInstanceNames().front();
}

std::optional<BundleInfo> loadBundleInfo(const std::string& plistPath, std::string* error) {
  auto value = readPlistFile(plistPath, error);
  if (!value) return std::nullopt;
  // A readable plist whose top level is an array or a scalar is refused here, not by the reader.
  if (!value->dictionary()) {
    if (error) *error = plistPath + ": not a dictionary";
    return std::nullopt;
  }
  return BundleInfo{std::move(*value->dictionary())};
}

std::optional<BundleInfo> loadInstanceInfo(std::string_view instanceName, std::string* error) {
  // Checked before any path is built, so a name holding "/" or ".." never reaches the file system.
  if (!isRecorderInstanceName(instanceName)) {
    if (error) *error = "unknown instance \"" + std::string(instanceName) + "\"";
    return std::nullopt;
  }
  return loadBundleInfo(resourcesFolder() + "/instances/" + std::string(instanceName) + ".plist", error);
}

std::optional<BundleInfo> loadConsoleInfo(std::string* error) {
  return loadBundleInfo(resourcesFolder() + "/console/Info.plist", error);
}

BundleInfo mainBundleInfo() {
  std::lock_guard lock(mainMutex());
  auto& slot = mainSlot();
  // Filled under the lock on first use, so concurrent first callers load the fallback only once; a
  // later setMainBundleInfo() replaces it.
  if (!slot) slot = fallbackInfo();
  // A copy is returned, so callers keep a consistent value even if the slot is replaced
  // afterwards.
  return *slot;
}

void setMainBundleInfo(BundleInfo info) {
  std::lock_guard lock(mainMutex());
  mainSlot() = std::move(info);
}

}  // namespace platform
