// The settings as outside tools see them: the user-defaults file read by Python's plistlib, and
// the destinations' XML form checked by xmllint.
#include "recorder/capture/values/recording_settings.h"

#include "platform/foundation/user_defaults.h"
#include "platform/foundation/xml.h"
#include "recorder/capture/four_char_code.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace capture;

namespace {

// The script takes the "Recording Settings 1" entry and stops with exit code 1 at the first failed
// check, printing the whole entry to stderr. It checks stored types as well as values. The
// duration must be a real, the source an int, the proxy codec a plain integer, and the channel
// settings raw bytes. The destinations must be a list of dictionaries, with "path" present only in
// the second. The quality is never set by the test but must still be stored as a real.
constexpr char kCheckScript[] = R"PY(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    s = plistlib.load(f)['Recording Settings 1']
def check(cond, what):
    if not cond:
        print('mismatch:', what, repr(s), file=sys.stderr); sys.exit(1)
check(s['Auto Name Recordings'] is True, 'auto name')
check(type(s['Movie Duration']) is float and s['Movie Duration'] == 5400.0, 'duration')
check(s['Recording Name'] == 'Caf\u00e9 <1>', 'name')
check(s['Audio/Video Settings'] == b'\x00\x01\xff', 'channel settings')
check(type(s['TimeCode Source']) is int and s['TimeCode Source'] == 6, 'source')
check(s['Proxy Codec Type'] == 0x6D703476, 'proxy codec')
check(s['Update Movie Header After Capture'] is False and s['Loop Recording'] is True, 'flags')
check(s['Destinations'] == [
    {'highRes': True, 'highResReference': False, 'proxy': False, 'proxyReference': False, 'folderPath': '/media/a'},
    {'highRes': False, 'highResReference': False, 'proxy': True, 'proxyReference': False, 'folderPath': '/media/b',
     'path': '/media/b/Take.mov'}], 'destinations')
check(type(s['ImageCaptureQuality']) is float, 'quality')
)PY";

}  // namespace

TEST(RecordingSettingsPeer, PlistlibReadsTheSavedSettings) {
  // The test is skipped rather than failed when the interpreter is not installed.
  if (!testsupport::haveProgram("python3")) GTEST_SKIP() << "python3 missing";
  const std::string dir = testsupport::makeTempDir("peer");
  // The defaults are bound to a file in a fresh temp directory, so saving never touches a shared
  // defaults store.
  platform::UserDefaults defaults("com.example.Peer", dir + "/com.example.Peer.plist");
  RecordingSettings s;
  s.setAutoNameRecordings(true);
  s.setMovieDuration(5400.0);
  // The name holds a non-ASCII letter and "<", so the script's comparison checks that the text is
  // encoded and decoded intact.
  s.setRecordingName("Café <1>");
  s.setAudioVideoSettings(platform::PlistData{{0, 1, 255}});
  s.setTimeCodeSource(kTimeCodeSourceNetworkDevice);
  s.setProxyCodecType(fourCC("mp4v"));
  s.setLooping(true);
  auto a = std::make_shared<RecordingDestination>();
  a->setFolderPath("/media/a");
  auto b = std::make_shared<RecordingDestination>();
  b->setIsProxy(true);
  b->setFolderPath("/media/b");
  b->setPath("/media/b/Take.mov");
  // Destination a is left as the default high-res kind without a path. Destination b is proxy
  // only, with a path, which is why the script expects "path" only in the second dictionary.
  s.setDestinationsArray({a, b});
  s.saveSettings(defaults);

  const std::string script = dir + "/check.py";
  // The temporary ofstream is closed at the end of this statement, so the script is fully written
  // before python3 runs it.
  std::ofstream(script) << kCheckScript;
  const auto result = testsupport::runProgram("python3", {script, defaults.filePath()});
  // Any mismatch the script prints to stderr is attached to the failure message.
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(RecordingSettingsPeer, XmllintFindsTheDestinationElementsWellFormed) {
  if (!testsupport::haveProgram("xmllint")) GTEST_SKIP() << "xmllint missing";
  platform::XmlDocument doc;
  doc.root = platform::XmlElement("destinations");
  RecordingDestination d;
  // The folder contains "&", quotes and "<", which the XML writer must escape for xmllint to
  // accept the file.
  d.setFolderPath("/media/R&D \"<takes>\"");
  doc.root.add(d.xmlElement());
  // d is reused. The first element was added before this change, so it stays high-res and only the
  // second element carries proxyReference.
  d.setIsProxyReference(true);
  doc.root.add(d.xmlElement());
  const std::string path = testsupport::makeTempDir("peer") + "/destinations.xml";
  ASSERT_TRUE(platform::writeXmlFile(path, doc));
  // --noout checks only that the file is well formed, and --nonet stops xmllint from fetching
  // anything over the network.
  const auto result = testsupport::runProgram("xmllint", {"--noout", "--nonet", path});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const auto xpath = testsupport::runProgram(
      "xmllint", {"--nonet", "--xpath", "string(/destinations/destination[2]/proxyReference)", path});
  // xmllint ends the XPath string() result with a newline.
  EXPECT_EQ(xpath.out, "1\n");
  const auto folder = testsupport::runProgram(
      "xmllint", {"--nonet", "--xpath", "string(/destinations/destination[1]/folderPath)", path});
  // The parsed text equals the original string, so the escaping written by writeXmlFile
  // round-trips exactly.
  EXPECT_EQ(folder.out, "/media/R&D \"<takes>\"\n");
}
