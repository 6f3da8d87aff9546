/*
 * Builds the folder a support case is sent with, then turns it into a zip archive beside it.
 * createSupportFolderAtPath picks a free name and writes the property lists. It then has the
 * Profiler copy its files in, and ends with checkSupportFolderSizeBeforeZip, which sets the
 * largest files apart and adds a warning to the case's description. zipSupportFolder later runs
 * the system zip tool asynchronously on the same folder. The SupportFolder value carries the three
 * paths and the moved names between these steps.
 */
#include "support/support_folder.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/plist_xml.h"

#include <QProcess>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;

namespace support {

// Integer division by a million: the default 70000000 gives "70MB", and a limit under one million
// would read "0MB".
std::string supportFolderSizeLimitText() { return fmt::format("{}MB", kSupportFolderSizeLimit / 1000000); }

std::string supportDateText(double secondsSince1970) {
  // The fraction of a second is dropped, and localtime_r fills the local struct instead of a
  // shared static one.
  const std::time_t t = static_cast<std::time_t>(secondsSince1970);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M", &local);
  return text;
}

std::string supportHostText(const std::string& hostName) {
  std::string out;
  for (unsigned char c : hostName)
    if (std::isalnum(c)) out += static_cast<char>(c);
  return out;
}

std::string supportFolderName(const std::string& parent, const std::string& applicationName,
                              const std::string& hostText, const std::string& dateText) {
  std::string name;
  // An application "My App" on host "box" gives "MyApp-box-<date>-0", and if that folder or its
  // zip exists, "-1" is tried next.
  for (int n = 0; n < 100; ++n) {
    name.clear();
    for (char c : fmt::format("{}-{}-{}-{}", applicationName, hostText, dateText, n))
      if (c != ' ' && c != '\'') name += c;
    std::error_code ec;
    // A zip of the name counts as taken too, since a zipped folder leaves only "<name>.zip"
    // behind. An error from exists reads as false, so an entry that cannot be checked counts as
    // free.
    if (!fs::exists(fs::path(parent) / name, ec) && !fs::exists(fs::path(parent) / (name + ".zip"), ec)) break;
  }
  return name;
}

namespace {
// lstat measures a symbolic link itself rather than its target, and a folder by its own entry; any
// failure counts as 0 bytes.
std::uint64_t ownSize(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}
}  // namespace

std::uint64_t folderSizeAtPath(const std::string& path) {
  std::uint64_t total = 0;
  std::error_code ec;
  // Any iteration error, a missing path included, ends the walk with the total so far, so a
  // missing folder measures 0.
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    total += ownSize(it->path());
  return total;
}

void checkSupportFolderSizeBeforeZip(SupportFolder& folder, Profiler& profiler, std::uint64_t limit) {
  // Cleared first so that a repeated call reports only what this pass moves.
  folder.tooLarge = false;
  folder.moved.clear();
  if (folderSizeAtPath(folder.path) <= limit) return;
  std::error_code ec;

  // Files only: a folder keeps its place and its smaller files, its large ones move one by one.
  struct Entry {
    fs::path path;
    std::uint64_t size;
  };
  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(folder.path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // is_regular_file follows links, so the separate is_symlink test leaves links to files in
    // place. An entry whose checks fail is skipped as well.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    // Files with this prefix neither move nor count toward the running total below.
    if (it->path().filename().string().rfind("Schedule (", 0) == 0) continue;
    entries.push_back({it->path(), ownSize(it->path())});
  }
  // Sorted ascending and stable, so small files are kept first and equal sizes keep their walk
  // order. With a 70 MB limit and files of 10, 30 and 40 MB, the totals run 10, 40, 80, so only
  // the 40 MB file moves. Since the total only grows, every file after the first one past the
  // limit moves too.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.size < b.size; });
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    total += entry.size;
    if (total <= limit) continue;
    // Made for the first entry that moves: the folders' own sizes can carry the sum past the
    // limit while the files alone stay within it, and then nothing is set apart.
    fs::create_directories(folder.tooLargePath, ec);
    fs::path target = fs::path(folder.tooLargePath) / entry.path.filename();
    // A name already taken in "_TooLarge" gets " 2", " 3" and so on after the whole file name, as
    // in "log.txt 2".
    for (int n = 2; fs::exists(target, ec); ++n)
      target = fs::path(folder.tooLargePath) / fmt::format("{} {}", entry.path.filename().string(), n);
    // A failed rename leaves the file where it was and out of moved, so the warning names only
    // files that did move.
    fs::rename(entry.path, target, ec);
    if (!ec) folder.moved.push_back(target.filename().string());
  }
  folder.tooLarge = !folder.moved.empty();
  if (!folder.tooLarge) return;
  std::string names;
  // The names and the warning use the two-character "\n" escape, the form in which the case's
  // description keeps line breaks.
  for (const auto& name : folder.moved) names += name + "\\n";
  profiler.setProblemDescription(
      profiler.problemDescription() +
      fmt::format("\\n\\n\\nWarning!\\nThe following files could not be attached to the ticket as they were too big.\\n{}"
                  "\\n\\nThey all have been zipped into one file ({}) on the user computer. This file still needs to be "
                  "sent separately (using a FTP server or other File Sharing Service).\\nThe ticket will only be "
                  "processed when these files are received.\\n\\n",
                  names, folder.tooLargePath));
}

std::string saveApplicationInfosToFileAtPath(const std::string& folder, const Profiler& profiler) {
  platform::PlistDictionary d;
  d.set("ApplicationName", profiler.applicationName());
  d.set("Version", profiler.version());
  std::string error;
  // Returns empty on success and the writer's error text otherwise; the file gets mode 0644.
  return platform::writePlistFile(folder + "/Application Info.plist", d, &error, 0644) ? std::string() : error;
}

std::string saveXmlSystemProfilerFileAtPath(const std::string& folder, const Profiler& profiler) {
  // Without a system profile nothing is written, and the empty result counts as success.
  if (!profiler.hasSystemProfile()) return {};
  std::string error;
  return platform::writePlistFile(folder + "/System Profiler.spx", profiler.xmlSystemProfile(), &error, 0644)
             ? std::string()
             : error;
}

std::string saveCustomerInfosToFileAtPath(const std::string& folder, const Profiler& profiler,
                                          const SupportInformation& info) {
  // Only the requester type and the problem description pass through the JSON escaping; the other
  // fields go in as the profiler gives them.
  const auto safe = [](const std::string& s) { return Profiler::makeStringComplientForJsonFormat(s); };
  platform::PlistDictionary d;
  d.set("yourName", profiler.yourName());
  d.set("yourCompany", profiler.yourCompany());
  d.set("requesterType", safe(profiler.requesterType()));
  d.set("endUserCompagny", profiler.endUserCompany());
  d.set("email", profiler.email());
  d.set("title", profiler.title());
  d.set("problemDescription", safe(profiler.problemDescription()));
  d.set("occuredDate", platform::PlistDate{profiler.occuredDate()});
  d.set("alreadySearched", profiler.alreadySearchedInDB() ? "YES" : "NO");
  const std::string version = supportValue(info, "contactSupportVersion");
  if (!version.empty()) d.set("contactSupportVersion", version);
  std::string error;
  return platform::writePlistFile(folder + "/Customer Infos.plist", d, &error, 0644) ? std::string() : error;
}

SupportFolder createSupportFolderAtPath(const std::string& parent, Profiler& profiler,
                                        ContactSupportWindowController_Delegate& host,
                                        const SupportInformation& info, const std::string& hostName) {
  const std::string name = supportFolderName(parent, supportValue(info, "bundleName"), supportHostText(hostName),
                                             supportDateText(profiler.occuredDate()));
  SupportFolder folder;
  folder.path = (fs::path(parent) / name).string();
  folder.zipPath = folder.path + ".zip";
  folder.tooLargePath = folder.path + "_TooLarge";
  std::error_code ec;
  // A failure here is only logged; the writes below then fail on their own and are logged as well.
  fs::create_directories(folder.path, ec);
  if (ec) platform::writeProblemToLogf("Create Quorvan Support Folder error: {}", ec.message());
  if (auto e = saveApplicationInfosToFileAtPath(folder.path, profiler); !e.empty())
    platform::writeProblemToLogf("Save application infos error: {}", e);
  if (auto e = saveXmlSystemProfilerFileAtPath(folder.path, profiler); !e.empty())
    platform::writeProblemToLogf("Save xml system profiler error: {}", e);
  if (auto e = saveCustomerInfosToFileAtPath(folder.path, profiler, info); !e.empty())
    platform::writeProblemToLogf("Save customer infos error: {}", e);
  if (host.showInvolvedDocumentsView()) profiler.copyDocumentsInvolvedFilesAtPath(folder.path);
  profiler.copyActionsFolderToPath(folder.path);
  profiler.copyPreferencesFilesAtPath(folder.path);
  profiler.copyCrashLogToPath(folder.path);
  profiler.copySystemLogsToPath(folder.path);
  // The host's file list for the occurrence date must be set before copySupportFilesAtPath runs,
  // and a host with none gives an empty list.
  profiler.setSupportFilesPath(host.supportFilePathsWithDate(profiler.occuredDate()).value_or(std::vector<std::string>{}));
  profiler.copySupportFilesAtPath(folder.path);
  // Runs last so that the limit sees every file copied above.
  checkSupportFolderSizeBeforeZip(folder, profiler);
  return folder;
}

void zipSupportFolder(const SupportFolder& folder, std::function<void(bool zipped)> done) {
  const fs::path path(folder.path);
  const std::string name = path.filename().string();
  // Heap-allocated and freed by deleteLater in finish, so it outlives this call while zip runs.
  auto* process = new QProcess();
  // Working in the parent with "./<name>" stores paths relative to it in the archive.
  // MergedChannels joins zip's error output to its normal output, so the readAll in the failure
  // log shows zip's own messages.
  process->setWorkingDirectory(QString::fromStdString(path.parent_path().string()));
  process->setProcessChannelMode(QProcess::MergedChannels);
  // -y keeps a link as a link, so nothing outside the folder is ever read into the archive.
  process->setArguments({"-r", "-X", "-y", "-q", QString::fromStdString(name + ".zip"),
                         QString::fromStdString("./" + name)});
  process->setProgram("zip");
  // The folder is captured by value because the caller's SupportFolder may be gone when zip ends.
  // finish runs once per process: from finished, or from errorOccurred when zip could not start, a
  // case in which finished never comes.
  auto finish = [process, folder, done = std::move(done)](bool zipped) {
    if (zipped) {
      std::error_code ec;
      fs::remove_all(folder.path, ec);
      if (ec) platform::writeProblemToLogf("Remove quorvan support folder failed: {}", ec.message());
    } else {
      platform::writeProblemToLogf("The support folder could not be zipped and stays at {}: {}", folder.path,
                                   process->readAll().trimmed().toStdString() + process->errorString().toStdString());
    }
    process->deleteLater();
    done(zipped);
  };
  QObject::connect(process, &QProcess::finished, process, [process, finish, folder](int code, QProcess::ExitStatus status) {
    std::error_code ec;
    // Success needs a normal exit, exit code 0 and the archive present as a regular file; a crash
    // or a non-zero code keeps the folder.
    finish(status == QProcess::NormalExit && code == 0 && fs::is_regular_file(folder.zipPath, ec));
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [finish](QProcess::ProcessError error) {
    // Other errors, such as a crash, are followed by finished, which already calls finish.
    if (error == QProcess::FailedToStart) finish(false);
  });
  process->start();
}

}  // namespace support
