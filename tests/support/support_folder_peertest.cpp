// The support case and its folder, read back by unzip and Python's plistlib.
#include "platform/foundation/plist_xml.h"
#include "support/crash_reporter.h"
#include "support/profiler.h"
#include "support/support_folder.h"
#include "support/system_profile.h"
#include "support/test_support.h"

#include <QEventLoop>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

using namespace support;
namespace fs = std::filesystem;

namespace {

// Test host for both the profiler and the support folder: applicationInfo forwards to the same
// four pairs, and supportFilePathsWithDate ignores the date and returns whatever files the test
// has set.
struct Host : ProfilerDelegate_Protocol, ContactSupportWindowController_Delegate {
  std::vector<std::string> files;
  SupportInformation applicationInfo() override { return applicationInformationForSupport(); }
  SupportInformation applicationInformationForSupport() override {
    return {{"bundleName", "Lumaphore 1's"}, {"bundleVersion", "4.2"}, {"macOSVersionString", "Debian 12"},
            {"contactSupportVersion", "1.0.3"}};
  }
  std::optional<std::vector<std::string>> supportFilePathsWithDate(double) override { return files; }
};

void writeFile(const fs::path& path, const std::string& text) {
  // Creates missing parent folders first; binary mode keeps the text byte for byte.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void setTime(const fs::path& path, double secondsSince1970) {
  // Truncates to whole seconds and converts system time to the file clock, so tests can place a
  // file before or after the occurrence date.
  const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<long long>(secondsSince1970)));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

// Runs the asynchronous zip and waits for its callback in a local loop, capped at 120 s; a timeout
// returns false.
bool zipAndWait(const SupportFolder& folder) {
  std::optional<bool> zipped;
  QEventLoop loop;
  zipSupportFolder(folder, [&](bool ok) {
    zipped = ok;
    loop.quit();
  });
  QTimer::singleShot(120000, &loop, &QEventLoop::quit);
  // The callback may already have run inside zipSupportFolder; exec is skipped then, because a
  // quit issued before exec would not end the loop.
  if (!zipped) loop.exec();
  return zipped.value_or(false);
}

}  // namespace

TEST(SupportCase, TextsInTheirJsonSafeFormAndTheTextBetweenMarks) {
  struct Case { const char* in; const char* out; };
  // Double quotes become single quotes, backslashes are dropped, and tab and newline become
  // escaped text while carriage return is kept. E.g. a\b\nc written with literal backslashes turns
  // into abnc.
  const Case cases[] = {{"say \"hi\"", "say 'hi'"}, {"a\\b\\nc", "abnc"}, {"a\tb\nc\rd", "a\\tb\\nc\rd"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(Profiler::makeStringComplientForJsonFormat(c.in), c.out) << c.in;
  // Takes the text after the mark up to the next end character, or to the end of the text; a
  // missing mark gives nullopt.
  EXPECT_EQ(Profiler::stringBetween("Model Name: ", "x\nModel Name: Box 9\nmore", '\n'), "Box 9");
  EXPECT_EQ(Profiler::stringBetween("Model Name: ", "Model Name: tail", '\n'), "tail");
  EXPECT_EQ(Profiler::stringBetween("Model Name: ", "nothing", '\n'), std::nullopt);
  // The result is capped: 200000 characters after the mark come back as 100000.
  EXPECT_EQ(Profiler::stringBetween("k", "k" + std::string(200000, 'a'), '\n')->size(), 100000u);

  Host host;
  Profiler profiler(&host);
  EXPECT_EQ(profiler.applicationName(), "Lumaphore 1's");
  EXPECT_EQ(profiler.occuredDate(), 0.0);
  // setEmail removes spaces inside the address as well as around it.
  profiler.setEmail(" a b@c.d ");
  EXPECT_EQ(profiler.email(), "ab@c.d");
  // With no model source, the name falls back to unknown_device.
  EXPECT_EQ(profiler.deviceModelName(), "unknown_device");
}

TEST(SupportCase, SystemProfileNamesLinuxFromTheSystemFiles) {
  const fs::path root = testsupport::makeTempDir("root");
  writeFile(root / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  writeFile(root / "proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\nprocessor\t: 1\nmodel name\t: Test CPU\n");
  writeFile(root / "proc/meminfo", "MemTotal:       16384 kB\n");
  writeFile(root / "sys/class/dmi/id/sys_vendor", "Acme\n");
  writeFile(root / "sys/class/dmi/id/product_name", "Studio 5\n");
  // gatherSystemProfile reads etc, proc and sys below the given root instead of below /.
  const auto profile = gatherSystemProfile({root.string(), false});
  // Two data types come back: software first, then hardware.
  ASSERT_EQ(profile.size(), 2u);
  EXPECT_EQ(profile[0]["_dataType"].toString(), "SPSoftwareDataType");
  // os_version is Linux followed by PRETTY_NAME. Vendor and product join into machine_model,
  // number_processors counts the processor lines (2), and memory keeps its kB text.
  EXPECT_EQ(profile[0]["_items"].array()->at(0)["os_version"].toString(), "Linux Debian GNU/Linux 12 (bookworm)");
  const auto& hardware = profile[1]["_items"].array()->at(0);
  EXPECT_EQ(hardware["machine_model"].toString(), "Acme Studio 5");
  EXPECT_EQ(hardware["cpu_type"].toString(), "Test CPU");
  EXPECT_EQ(hardware["number_processors"].toInt(), 2);
  EXPECT_EQ(hardware["physical_memory"].toString(), "16384 kB");
  // A root without the DMI files gives no model name.
  EXPECT_EQ(systemModelName((root / "none").string()), std::nullopt);
}

TEST(SupportFolder, NamesAreNumberedPastFoldersAndLeftoverZips) {
  const std::string parent = testsupport::makeTempDir("names");
  const std::string date = supportDateText(0);
  // The date text is 13 characters long, in the shape of 20261213-0100.
  EXPECT_EQ(date.size(), 13u);
  // Host text keeps letters and digits only: my-host.example_1 becomes myhostexample1.
  EXPECT_EQ(supportHostText("my-host.example_1"), "myhostexample1");
  // The app name loses its space and apostrophe, the parts are joined with dashes, and a counter
  // starts at 0 and moves past any existing zip or folder with the same name.
  EXPECT_EQ(supportFolderName(parent, "Lumaphore 1's", "host", "20261213-0100"), "Lumaphore1s-host-20261213-0100-0");
  writeFile(fs::path(parent) / "Lumaphore1s-host-20261213-0100-0.zip", "old");
  EXPECT_EQ(supportFolderName(parent, "Lumaphore 1's", "host", "20261213-0100"), "Lumaphore1s-host-20261213-0100-1");
  fs::create_directories(fs::path(parent) / "Lumaphore1s-host-20261213-0100-1");
  EXPECT_EQ(supportFolderName(parent, "Lumaphore 1's", "host", "20261213-0100"), "Lumaphore1s-host-20261213-0100-2");
  EXPECT_EQ(supportFolderSizeLimitText(), "70MB");
}

TEST(SupportFolder, SizeLimitMovesTheLargestFilesButNeverSchedules) {
  struct Case {
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::vector<std::string> moved;
  };
  // Largest files move first until the rest fits. In the last case, 130000001 bytes drop to
  // 80000001 after c, still over the limit, so b goes too, leaving 40000000. Schedule files stay
  // even when the total remains over.
  const Case cases[] = {
      {{{"a", 20000000}, {"b", 30000000}, {"c", 30000001}}, {"c"}},
      {{{"a", 69000000}}, {}},
      {{{"Schedule (1).xml", 90000000}, {"small", 10}}, {}},
      {{{"a", 40000000}, {"b", 40000001}, {"c", 50000000}}, {"b", "c"}},
  };
  for (const auto& c : cases) {
    Host host;
    Profiler profiler(&host);
    SupportFolder folder;
    folder.path = testsupport::makeTempDir("big");
    // Moved files go to a sibling folder named after the case folder plus _TooLarge.
    folder.tooLargePath = folder.path + "_TooLarge";
    for (const auto& [name, size] : c.files) {
      std::ofstream(folder.path + "/" + name);
      // Files are created empty and then resized, so the large sizes need no real writes.
      fs::resize_file(folder.path + "/" + name, size);
    }
    checkSupportFolderSizeBeforeZip(folder, profiler, kSupportFolderSizeLimit);
    EXPECT_EQ(folder.moved, c.moved);
    for (const auto& name : c.moved) EXPECT_TRUE(fs::exists(folder.tooLargePath + "/" + name));
    if (!c.moved.empty()) {
      // When files move, a warning is appended to the problem description in escaped form: \n
      // appears as text, and no real newline is added.
      EXPECT_NE(profiler.problemDescription().find("\\n\\n\\nWarning!\\n"), std::string::npos);
      EXPECT_EQ(profiler.problemDescription().find('\n'), std::string::npos);
    }
  }
}

TEST(SupportFolder, ArchiveHoldsTheCaseAndNoSecret) {
  Host host;
  Profiler profiler(&host);
  const fs::path work = testsupport::makeTempDir("case");
  const double occurred = 1765000000;
  profiler.setOccuredDate(occurred);
  profiler.setYourName("Ann \"A\" Lee");
  profiler.setEmail("ann+x@example.com");
  profiler.setTitle("No picture");
  profiler.setProblemDescription("line one\\nline two");
  profiler.setRequesterType("end-user");
  profiler.setXmlSystemProfile(gatherSystemProfile({"", false}));

  auto& sources = profiler.sources();
  sources.preferencesFile = (work / "prefs/com.example.Lumaphore1.plist").string();
  fs::create_directories(work / "prefs");
  platform::PlistDictionary nested;
  nested.set("password", "nested-secret-5");
  platform::PlistDictionary prefs;
  prefs.set("TelnetPasswordHash", "secret-hash-1");
  prefs.set("TelnetPassword", "secret-clear-2");
  prefs.set("HelpDeskAPICredential", "secret-token-3");
  // A dictionary inside an array, so the archive is checked for secrets at any depth and not only
  // at the top level.
  prefs.set("Cells", platform::PlistArray{nested});
  prefs.set("Port", 1026);
  ASSERT_TRUE(platform::writePlistFile(sources.preferencesFile, prefs, nullptr, 0600));
  writeFile(work / "Actions/start.sh", "#!/bin/sh\n");
  // A link that points outside the actions folder; the archive must not contain it.
  fs::create_symlink("/etc/passwd", work / "Actions/outside");
  sources.actionsFolder = (work / "Actions").string();
  sources.crashFolders = {(work / "crashes").string()};
  // The report stamped exactly at the occurrence date is expected in the archive, the one a second
  // later is not, and reports named for another program are left out.
  writeFile(work / "crashes/Lumaphore 1's_old.crash", "signal 11");
  setTime(work / "crashes/Lumaphore 1's_old.crash", occurred);
  writeFile(work / "crashes/Lumaphore 1's_new.crash", "later");
  setTime(work / "crashes/Lumaphore 1's_new.crash", occurred + 1);
  writeFile(work / "crashes/other_old.crash", "not ours");
  setTime(work / "crashes/other_old.crash", occurred - 10);
  // Fallback system logs, oldest first: the oldest changed after the problem is taken.
  for (const auto& [name, t] : std::vector<std::pair<std::string, double>>{
           {"syslog.2.gz", occurred - 86400}, {"syslog.1", occurred + 60}, {"syslog", occurred + 7200}}) {
    // Times relative to the occurrence are -86400, +60 and +7200 s, so syslog.1 is the only log
    // expected in the archive.
    writeFile(work / "log" / name, name);
    setTime(work / "log" / name, t);
    sources.systemLogCandidates.push_back((work / "log" / name).string());
  }
  writeFile(work / "app.log", "log of the day");
  // Returned by supportFilePathsWithDate and expected under Support Files in the archive.
  host.files = {(work / "app.log").string()};

  const fs::path parent = work / "Desktop";
  fs::create_directories(parent);
  // The host text studio-1 is reduced to studio1 in the folder name, as the prefix check below
  // expects.
  SupportFolder folder = createSupportFolderAtPath(parent.string(), profiler, host, host.applicationInfo(), "studio-1");
  EXPECT_FALSE(folder.tooLarge);
  EXPECT_EQ(fs::path(folder.path).filename().string().rfind("Lumaphore1s-studio1-", 0), 0u);
  ASSERT_TRUE(zipAndWait(folder));
  EXPECT_FALSE(fs::exists(folder.path)) << "the folder goes once the zip is made";

  // unzip -t tests every entry; -Z1 below lists one name per line, each under the case folder's
  // name.
  const auto test = testsupport::runProgram("unzip", {"-t", folder.zipPath});
  ASSERT_EQ(test.exitCode, 0) << test.out << test.err;
  const auto list = testsupport::runProgram("unzip", {"-Z1", folder.zipPath});
  const std::string name = fs::path(folder.path).filename().string();
  for (const std::string entry : {"/Application Info.plist", "/System Profiler.spx", "/Customer Infos.plist",
                                  "/Actions/start.sh", "/com.example.Lumaphore1.plist", "/Lumaphore 1's_old.crash",
                                  "/syslog.1", "/Support Files/app.log"})
    EXPECT_NE(list.out.find(name + entry), std::string::npos) << entry << "\n" << list.out;
  // "/syslog\n" includes the newline so it matches the line for plain syslog and not syslog.1.
  for (const std::string absent : {"_new.crash", "other_old", "syslog.2.gz", "/syslog\n", "outside"})
    EXPECT_EQ(list.out.find(absent), std::string::npos) << absent;

  // -p writes the content of every entry to stdout, so one search covers all files for the
  // secrets.
  const auto everything = testsupport::runProgram("unzip", {"-p", folder.zipPath});
  for (const std::string secret : {"secret-hash-1", "secret-clear-2", "secret-token-3", "nested-secret-5"})
    EXPECT_EQ(everything.out.find(secret), std::string::npos) << secret;

  // plistlib checks the key order of Customer Infos, the quote swap in yourName and the date read
  // as UTC. It also checks that the saved preferences keep only Cells, with the nested dictionary
  // emptied, and Port.
  const std::string script =
      "import plistlib,sys,zipfile,datetime\n"
      "z=zipfile.ZipFile(sys.argv[1]); n=sys.argv[2]\n"
      "c=plistlib.loads(z.read(n+'/Customer Infos.plist'))\n"
      "assert list(c)==['yourName','yourCompany','requesterType','endUserCompagny','email','title',"
      "'problemDescription','occuredDate','alreadySearched','contactSupportVersion'],list(c)\n"
      "assert c['yourName']==\"Ann 'A' Lee\" and c['email']=='ann+x@example.com' and c['alreadySearched']=='NO'\n"
      "assert c['occuredDate'].replace(tzinfo=datetime.timezone.utc).timestamp()==1765000000\n"
      "a=plistlib.loads(z.read(n+'/Application Info.plist'))\n"
      "assert a=={'ApplicationName':\"Lumaphore 1's\",'Version':'4.2'},a\n"
      "p=plistlib.loads(z.read(n+'/System Profiler.spx'))\n"
      "assert p[0]['_dataType']=='SPSoftwareDataType' and p[0]['_items'][0]['os_version'].startswith('Linux')\n"
      "r=plistlib.loads(z.read(n+'/com.example.Lumaphore1.plist'))\n"
      "assert r=={'Cells':[{}],'Port':1026},r\n";
  // The zip path and the folder name reach the script as sys.argv[1] and sys.argv[2].
  const auto checked = testsupport::runProgram("python3", {"-c", script, folder.zipPath, name});
  EXPECT_EQ(checked.exitCode, 0) << checked.err;
}

TEST(SupportFolder, FailedZipKeepsTheFolder) {
  Host host;
  Profiler profiler(&host);
  const std::string parent = testsupport::makeTempDir("nozip");
  SupportFolder folder = createSupportFolderAtPath(parent, profiler, host, host.applicationInfo(), "h");
  const QByteArray path = qgetenv("PATH");
  // With PATH set to an empty folder, no program can be found by name; PATH is restored before any
  // check can end the test early.
  qputenv("PATH", QByteArray::fromStdString(testsupport::makeTempDir("emptypath")));
  const bool zipped = zipAndWait(folder);
  qputenv("PATH", path);
  EXPECT_FALSE(zipped);
  EXPECT_TRUE(fs::exists(folder.path + "/Customer Infos.plist"));
  EXPECT_FALSE(fs::exists(folder.zipPath));
}

TEST(CrashReporter, AFatalSignalLeavesAReportAndStillEndsTheProgram) {
  // The crash runs in a forked child so the signal ends only that process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With the reporter installed, raising SIGSEGV must still kill the child by that signal;
    // _exit(0) runs only if it does not.
    installCrashReporter("CrashTest", "9.9 (42)");
    raise(SIGSEGV);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::vector<fs::path> reports;
  // Reports are matched by the child's pid in the file name, since the folder may hold reports
  // from earlier runs.
  for (const auto& entry : fs::directory_iterator(crashReportFolder("CrashTest")))
    if (entry.path().filename().string().find("_" + std::to_string(child) + ".crash") != std::string::npos)
      reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1u);
  std::ifstream in(reports[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The report starts with the signal number, the version given at install and a Backtrace header.
  EXPECT_EQ(text.rfind("Signal: 11\nVersion: 9.9 (42)\nBacktrace:\n", 0), 0u) << text;
  EXPECT_EQ(reports[0].filename().string().rfind("CrashTest_", 0), 0u);
  // A support case of that program finds it.
  EXPECT_EQ(Profiler::standardSources("CrashTest", {"crash-test"}, false).crashFolders,
            std::vector<std::string>{crashReportFolder("CrashTest")});
}
