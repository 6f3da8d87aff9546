// The remote words that set destination and still-image folders and the destination list: folders
// that are not usable, lie in system trees or are read-only, lists past the bound, outside text in
// the log.
#include "interpreter_rig.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using automation::LumaphoreCommandInterpreter;
using automation::TelnetCommand;
using namespace interpreter_rig;

namespace {

// Runs check in a child process where `dir` is a read-only bind mount (as root, which writes
// everywhere else) or has mode 0555; the child's exit code is the check's result.
int inReadOnlyFolder(const std::string& dir, const std::function<int()>& check) {
  // The work runs in a forked child, so nothing the check does through the rig is seen by the
  // parent. The mount changes stay inside the child's own namespace. The chmod branch is
  // different: it changes the folder itself, not just the child's view of it.
  const pid_t child = fork();
  if (child == 0) {
    // Root ignores mode bits, so only a read-only mount makes writes fail. Making "/" recursively
    // private keeps the new mounts from spreading out of the child's namespace. The folder is
    // bound onto itself and then remounted read-only, because Linux does not apply the read-only
    // flag in the first bind call.
    if (geteuid() == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        _exit(100);
    } else if (chmod(dir.c_str(), 0555) != 0) {
      // Exit code 100 means no read-only folder could be made, and the parent turns it into a
      // skip. Only setup failures exit with 100.
      _exit(100);
    }
    // The check's int becomes the exit code, and only its low 8 bits survive WEXITSTATUS. That is
    // why the check here returns just 0 or 1.
    _exit(check());
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal gives 101. This keeps it apart from both the setup code 100 and the
  // check's own results.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(Interpreter, FolderWordsAcceptOnlyUsableAbsoluteFolders) {
  // The two blanks in a row show that the words take the rest of the line as the path unchanged.
  // The later CAPTUREPATH 2 reply gives the doubled blank back.
  const std::string spaced = folder + "/two  blanks";
  const std::string file = folder + "/file";
  const std::string linkToEtc = folder + "/settings";
  // This link into /etc sits inside the test folder. The system-tree refusal therefore has to
  // follow links, not just compare the path text.
  ASSERT_EQ(symlink("/etc", linkToEtc.c_str()), 0);
  mkdir(spaced.c_str(), 0755);
  std::ofstream(file) << "x";
  // The destinations are numbered from 1 to 3, so index 4 is out of range.
  recorder.threeDestinations(folder);
  struct Case {
    std::string word, argument, reply;
  } cases[] = {
      {"VALIDATECAPTUREPATH", folder, "OK"},
      {"VALIDATECAPTUREPATH", spaced, "OK"},
      {"VALIDATECAPTUREPATH", folder + "/missing", "NONEXISTENT"},
      {"VALIDATECAPTUREPATH", file, "NOT A DIRECTORY"},
      {"VALIDATECAPTUREPATH", "", "NOT ENOUGH ARGUMENTS"},
      {"SETCAPTUREPATH", "2 " + spaced, "OK"},
      {"SETCAPTUREPATH", "2", "NOT ENOUGH ARGUMENTS"},
      {"SETCAPTUREPATH", "4 " + folder, "INDEX OUT OF RANGE"},
      {"SETCAPTUREPATH", "1 " + file, "INCORRECT PATH"},
      {"SETCAPTUREPATH", "1 " + folder + "/missing", "INCORRECT PATH"},
      {"SETCAPTUREPATH", "1 " + spaced + "/..", "INCORRECT PATH"},  // exists, but not without ".."
      {"SETCAPTUREPATH", "1 .", "INCORRECT PATH"},                  // exists, but relative
      {"SETJPEGCAPTUREPATH", spaced, "OK"},
      {"SETJPEGCAPTUREPATH", file, "INCORRECT PATH"},
      {"SETJPEGCAPTUREPATH", "", "INCORRECT PATH"},
      {"SETJPEGCAPTUREPATH", "tmp", "INCORRECT PATH"},
      // System trees are not for takes or stills, even where the recorder could write.
      {"VALIDATECAPTUREPATH", "/etc", "NOT WRITABLE"},
      {"VALIDATECAPTUREPATH", "/proc", "NOT WRITABLE"},
      {"VALIDATECAPTUREPATH", "/sys", "NOT WRITABLE"},
      {"VALIDATECAPTUREPATH", linkToEtc, "NOT WRITABLE"},
      {"SETCAPTUREPATH", "1 /etc", "INCORRECT PATH"},
      {"SETCAPTUREPATH", "1 " + linkToEtc, "INCORRECT PATH"},
      {"SETJPEGCAPTUREPATH", "/etc", "INCORRECT PATH"},
      {"SETJPEGCAPTUREPATH", "/dev/shm", "INCORRECT PATH"},
  };
  // The cases run in order against one recorder, so the accepted sets are still in effect for the
  // checks that follow. The CAPTUREPATH 1 check shows that every refused set on index 1 left it as
  // threeDestinations made it.
  for (const auto& c : cases) EXPECT_EQ(ask(c.word, c.argument), c.reply) << c.word << " " << c.argument;
  EXPECT_EQ(ask("CAPTUREPATH", "2"), spaced);
  EXPECT_EQ(ask("CAPTUREPATH", "1"), folder + "/1");
  EXPECT_EQ(ask("JPEGCAPTUREPATH"), spaced);

  // A folder the recorder cannot write to.
  const std::string locked = folder + "/locked";
  // The folder is made before the fork so that the child's mount or chmod has something to act on.
  mkdir(locked.c_str(), 0755);
  const int result = inReadOnlyFolder(locked, [&] {
    const bool validate = ask("VALIDATECAPTUREPATH", locked) == "NOT WRITABLE";
    const bool set = ask("SETCAPTUREPATH", "1 " + locked) == "INCORRECT PATH";
    // The check returns 0 only when both replies match, and 1 otherwise. It never returns 100, so
    // a failed check cannot be taken for a skip.
    return validate && set ? 0 : 1;
  });
  if (result == 100) GTEST_SKIP() << "no read-only folder can be made here (mount namespace refused)";
  EXPECT_EQ(result, 0);
}

TEST_F(Interpreter, SetDestinationsReplacesTheListFromAnArrayOfDictionaries) {
  recorder.threeDestinations(folder);
  const std::string high = folder + "/high";
  mkdir(high.c_str(), 0755);
  // The first dictionary carries a "path" that must be dropped. The bare string is not a
  // dictionary and is skipped. The last two entries give no usable folder, either none at all or
  // an empty one.
  const std::string body =
      "<array>\n"
      "\t<dict><key>folderPath</key><string>" + high + "</string><key>highRes</key><true/>"
      "<key>path</key><string>/etc/passwd</string></dict>\n"
      "\t<string>not a destination</string>\n"
      "\t<dict><key>proxy</key><integer>1</integer></dict>\n"
      "\t<dict><key>folderPath</key><string></string><key>proxyReference</key><true/></dict>\n"
      "</array>";
  EXPECT_EQ(ask("SETDESTINATIONS", destinationsPlist(body)), "OK");
  const auto& list = recorder.settings.destinationsArray();
  // Three of the four elements are kept, because the plain string entry is dropped.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->folderPath(), high);
  EXPECT_FALSE(list[0]->path()) << "the recorder makes its own file paths";
  // An entry with no folder, or an empty one, falls back to the default movie folder.
  EXPECT_EQ(list[1]->folderPath(), RecordingDestination::defaultMovieDestination());
  EXPECT_EQ(list[2]->folderPath(), RecordingDestination::defaultMovieDestination());
  // The roles string has one role per kept entry, in list order.
  EXPECT_EQ(recorder.roles(), "H,P,p");
  // The log shows the received list in its printed form, with the folder quoted.
  EXPECT_NE(log->text().find("Received Destination:\n(\n    {\n        folderPath = \"" + high + "\";"),
            std::string::npos)
      << log->text();

  // DESTINATIONS gives the list back in order.
  const PlistValue reply = plist("DESTINATIONS");
  ASSERT_TRUE(reply.isArray());
  ASSERT_EQ(reply.array()->size(), 3u);
  EXPECT_EQ(reply.array()->at(0)["folderPath"].toString(), high);
  // The integer 1 sent under "proxy" comes back as the boolean true.
  EXPECT_EQ(reply.array()->at(1)["proxy"], PlistValue(true));

  // An empty array is accepted and leaves no destinations at all.
  EXPECT_EQ(ask("SETDESTINATIONS", destinationsPlist("<array/>")), "OK");
  EXPECT_EQ(ask("DESTINATIONCOUNT"), "0");
}

// Every entry repeats the same folder. Only the count decides the outcome: 32 are accepted and 33
// are refused.
std::string manyDestinations(const std::string& folder, int count) {
  std::string body = "<array>";
  for (int i = 0; i < count; ++i) body += "<dict><key>folderPath</key><string>" + folder + "</string></dict>";
  return body + "</array>";
}

TEST_F(Interpreter, SetDestinationsRefusesWhatIsNotAListOfUsableFolders) {
  const std::string linkToEtc = folder + "/settings";
  ASSERT_EQ(symlink("/etc", linkToEtc.c_str()), 0);
  auto oneFolder = [](const std::string& path) {
    return destinationsPlist("<array><dict><key>folderPath</key><string>" + path + "</string></dict></array>");
  };
  const struct {
    std::string argument, logged;
  } cases[] = {
      {oneFolder("/etc"), "folder \"/etc\""},
      {oneFolder(linkToEtc), "folder \"" + linkToEtc + "\""},
      {oneFolder("/proc/self"), "folder \"/proc/self\""},
      {oneFolder(folder + "/missing"), "folder \"" + folder + "/missing\""},
      {destinationsPlist(manyDestinations(folder, 33)), "33 destinations; a take has at most 32"},
      {destinationsPlist("<array><dict><key>folderPath</key><string>movies</string></dict></array>"), "movies"},
      {destinationsPlist("<array><dict><key>folderPath</key><string>/srv/../etc</string></dict></array>"),
       "/srv/../etc"},
      {destinationsPlist("<array><dict><key>folderPath</key><string>~/Movies</string></dict></array>"), "~/Movies"},
      {destinationsPlist("<dict><key>folderPath</key><string>/srv</string></dict>"), "not an array"},
      {destinationsPlist("<array><dict><key>folderPath</key>"), "Invalid Schedule XML received from Telnet: "},
      {"</plist>\r\n", "Invalid Schedule XML received from Telnet: "},
      {destinationsPlist("<array><dict><key>folderPath</key><string>rel&#13;x</string></dict></array>"),
       "folder \"rel\\rx\" refused"},
  };
  // Each case starts from the same three destinations with a cleared call record. A refusal must
  // leave the roles as they were and reach no recorder method at all.
  for (const auto& c : cases) {
    recorder.threeDestinations(folder);
    recorder.calls.clear();
    EXPECT_EQ(ask("SETDESTINATIONS", c.argument), "INVALID XML") << c.argument;
    EXPECT_EQ(recorder.roles(), "H,P,p") << "nothing changes";
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_NE(log->text().find(c.logged), std::string::npos) << log->text();
  }
  // find_first_of looks for either byte. Neither the 0x01 byte nor the carriage return from the
  // "&#13;" entity may appear raw in any log line.
  for (const auto& line : log->lines())
    EXPECT_EQ(line.find_first_of(std::string("\x01\r", 2)), std::string::npos) << "remote text is escaped: " << line;
  // 32 destinations are a take's most.
  EXPECT_EQ(ask("SETDESTINATIONS", destinationsPlist(manyDestinations(folder, 32))), "OK");
  EXPECT_EQ(ask("DESTINATIONCOUNT"), "32");
}

TEST(RemoteFolders, OutsideTextInTheLogIsEscapedAndCut) {
  // The escape byte is written as \x with two upper-case hex digits, and the text around it is
  // kept.
  EXPECT_EQ(automation::textForLog("a\x1b[2Jb"), "a\\x1B[2Jb");
  const std::string cut = automation::textForLog(std::string(5000, 'x'));
  // 5000 bytes are cut after 1024, and the 5000 − 1024 = 3976 bytes left are counted.
  EXPECT_EQ(cut, std::string(1024, 'x') + "… (3976 more bytes)");
  // Never inside a character: 1023 bytes then a two-byte "é" that would straddle the bound.
  const std::string accented = automation::textForLog(std::string(1023, 'x') + "\xC3\xA9" + std::string(10, 'y'));
  // The input has 1023 + 2 + 10 = 1035 bytes. Cutting at 1024 would split "é", so the cut moves
  // back to 1023. That leaves 2 + 10 = 12 bytes counted as left over.
  EXPECT_EQ(accented, std::string(1023, 'x') + "… (12 more bytes)");
}

}  // namespace
