// RECORD onto a destination whose volume (a small tmpfs) cannot take the movie header and the
// first second of media: with no other full-quality destination the client is answered "ERROR"
// and the log says why, nothing is left in the full folder and the recorder stays idle, with its
// status dictionary answered; with another destination the take starts there and the full one
// gets the disk-full report.
#include <gtest/gtest.h>

#include <QDir>
#include <QTcpSocket>

#include <sched.h>
#include <sys/mount.h>

#include <string>

#include "console/recorders/recorder_instance.h"
#include "platform/foundation/plist_xml.h"
#include "recorder/capture/four_char_code.h"
#include "remote_ask.h"
#include "take_readback.h"
#include "peers/remote/own_network_namespace.h"

namespace {

using programtest::ask;
using programtest::waitFor;

// The entries of a folder but "." and "..".
QStringList entriesOf(const std::string& folder) {
  // QDir::Hidden is included so a dot-file left behind by a partial write also counts, while
  // NoDotAndDotDot keeps the list of an untouched folder empty, which the emptiness checks below
  // rely on.
  return QDir(QString::fromStdString(folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// A small tmpfs at `folder`, in this test's own mount namespace (false: none can be made here).
bool mountSmallVolume(const std::string& folder) {
  // The test process gets its own mount namespace, and "/" is made recursively private so the
  // tmpfs mounted next does not propagate out of it; if either step fails, false is returned and
  // nothing is mounted.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // The mount point is created first because mount needs an existing folder; size=2m is the small
  // volume that cannot hold the movie header plus the first second of media.
  return QDir().mkpath(QString::fromStdString(folder)) && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=2m") == 0;
}

}  // namespace

TEST(FullDestination, RecordIsRefusedWhenNoFullQualityDestinationHasRoom) {
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  const std::string work = testsupport::makeTempDir("full-destination");
  const std::string small = work + "/small";
  // The mount namespace belongs to the whole test process, so later tests in the same process
  // still see this mount until the detach at the end of the test.
  if (!mountSmallVolume(small)) GTEST_SKIP() << "cannot mount a tmpfs here";
  using platform::PlistArray, platform::PlistDictionary, platform::PlistValue;
  // The small folder is the only destination, flagged highRes, so RECORD has no other full-quality
  // destination to start on.
  RecorderInstance recorder("Lumaphore1",
                            programtest::takeSettings(testPatternSettings({25, 1}, capture::fourCC("2vuy")), "Full",
                                                      PlistArray{PlistValue(PlistDictionary{{"folderPath", small},
                                                                                            {"highRes", true}})}));
  ASSERT_TRUE(recorder.waitUntilListening()) << recorder.output();
  QTcpSocket socket;
  socket.connectToHost("127.0.0.1", quint16(recorder.port()));
  ASSERT_TRUE(socket.waitForConnected(10000));

  // The refusal comes in the RECORD reply itself; the reason is only awaited in the log, with a 10
  // s limit, because it may be written after the reply.
  EXPECT_EQ(ask(socket, "RECORD 1"), "ERROR");
  EXPECT_TRUE(waitFor([&] { return recorder.logText().contains("is left out of the recording: its volume is full"); },
                      10000))
      << recorder.output();
  // Both status paths are checked, the plain STATUS word and the recordingState field of the
  // STATUSDICT plist, so they must agree on IDLE after the refusal.
  EXPECT_EQ(ask(socket, "STATUS 1"), "IDLE");
  const auto status = platform::parsePlist(ask(socket, "STATUSDICT 1").toStdString());
  ASSERT_TRUE(status && status->dictionary()) << "STATUSDICT answers no dictionary";
  EXPECT_EQ((*status->dictionary())["recordingState"].toString(), "IDLE");
  // On failure the leftover entries are printed by name, so a partial header or temporary file
  // left on the full volume shows up.
  EXPECT_TRUE(entriesOf(small).isEmpty()) << entriesOf(small).join(", ").toStdString();
  ::umount2(small.c_str(), MNT_DETACH);
}

TEST(FullDestination, TakeStartsOnTheOthersAndTheFullOneIsReported) {
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of our own: " << why;
  const std::string work = testsupport::makeTempDir("full-destination-other");
  const std::string small = work + "/small", disk = work + "/disk";
  if (!mountSmallVolume(small)) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(disk)));
  using platform::PlistArray, platform::PlistDictionary, platform::PlistValue;
  // Two highRes destinations: the small volume fills up, and the one on the ordinary disk carries
  // the take.
  RecorderInstance recorder("Lumaphore1",
                            programtest::takeSettings(testPatternSettings({25, 1}, capture::fourCC("2vuy")), "Full",
                                                      PlistArray{PlistValue(PlistDictionary{{"folderPath", small},
                                                                                            {"highRes", true}}),
                                                                 PlistValue(PlistDictionary{{"folderPath", disk},
                                                                                            {"highRes", true}})}));
  ASSERT_TRUE(recorder.waitUntilListening()) << recorder.output();
  QTcpSocket socket;
  socket.connectToHost("127.0.0.1", quint16(recorder.port()));
  ASSERT_TRUE(socket.waitForConnected(10000));

  // This is ASSERT rather than EXPECT because every later step needs a take that has started.
  ASSERT_EQ(ask(socket, "RECORD 1"), "OK") << recorder.output();
  EXPECT_EQ(ask(socket, "STATUS 1"), "REC");
  const QString report =
      QString::fromStdString("Could not complete the recording since the destination volumes is full at: " + small);
  // The expected report ends with the small folder's path, so the check ties the disk-full message
  // to that destination and not to the other one.
  EXPECT_TRUE(waitFor([&] { return recorder.logText().contains(report); }, 10000)) << recorder.output();
  // Reaching two seconds of time code, with STATUS still REC afterwards, shows that losing one
  // destination does not stop the take on the other.
  ASSERT_TRUE(programtest::recordedAtLeast(socket, "00:00:02:00")) << recorder.output();
  EXPECT_EQ(ask(socket, "STATUS 1"), "REC");
  ASSERT_EQ(ask(socket, "STOP 1"), "OK");
  // The OK to STOP can come before the movie is closed; waiting for "Closing movie file" (up to 60
  // s) lets the folder checks see the finished files.
  ASSERT_TRUE(waitFor([&] { return recorder.logText().contains("Closing movie file"); }, 60000)) << recorder.output();
  EXPECT_TRUE(entriesOf(small).isEmpty()) << entriesOf(small).join(", ").toStdString();
  // The disk folder must hold exactly one entry, the finished Full.mov, with no temporary file
  // left beside it.
  EXPECT_EQ(entriesOf(disk), QStringList{"Full.mov"});
  ::umount2(small.c_str(), MNT_DETACH);
}
