// The registered defaults as Python's plistlib reads them: every key with its type and value.
#include "recorder/app/lumaphore_defaults.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/foundation/paths.h"
#include "platform/foundation/plist_xml.h"
#include "support/test_support.h"

namespace {

// The script loads the plist named by its first argument and expects exactly these keys in this
// order. It checks each value's type with an exact match, so a bool does not pass as an int and an
// int does not pass as a float. LogsFolderPath must equal the second argument. Any mismatch is
// printed to stderr and the script exits with status 1.
constexpr char kCheckScript[] = R"PY(
import datetime, plistlib, sys
with open(sys.argv[1], 'rb') as f:
    d = plistlib.load(f)
expected = [
    ('Should Switch Castdeck', bool, False),
    ('Castdeck Addresses', list, []),
    ('Start/Stop VTR When Recording', bool, True),
    ('Start Recording Script Delay', int, 15),
    ('Stop Recording Script Delay', int, 15),
    ('Launch Start Recording Script', bool, False),
    ('Launch Stop Recording Script', bool, False),
    ('Make Read-Only Files', bool, False),
    ('ReferenceFilesExtension', str, 'ref'),
    ('Should Report Dropped Frames', bool, True),
    ('CaptureInPoint', str, '00:00:00:00'),
    ('CaptureOutPoint', str, '00:00:00:00'),
    ('TimedRecordingModeIndex 0', int, 0),
    ('TimedRecordingDuration 0', float, 3600.0),
    ('TimedRecordingEndTime 0', datetime.datetime, datetime.datetime(2014, 3, 27, 9, 5)),
    ('VTR In Point Offset', int, 1),
    ('VTR Out Point Offset', int, -1),
    ('Preview Quality', int, 0),
    ('Preview Frame Rate', float, 0.0),
    ('TimeCodeBuddyUDPPortNumber', int, 4200),
    ('TimeCodeBuddyTCPPortNumber', int, 420),
    ('Serial Port Name', str, 'KeySerial1'),
    ('VTRShutleReturnToZero', bool, False),
    ('LogsFolderPath', str, sys.argv[2]),
]
problems = []
if list(d.keys()) != [k for k, _, _ in expected]:
    problems.append('keys %r' % list(d.keys()))
for key, kind, value in expected:
    if type(d.get(key)) is not kind or d.get(key) != value:
        problems.append('%s: %r' % (key, d.get(key)))
if problems:
    print('\n'.join(problems), file=sys.stderr)
    sys.exit(1)
)PY";

}  // namespace

TEST(LumaphoreDefaults, PlistlibReadsEveryRegisteredKeyWithItsType) {
  if (!testsupport::haveProgram("python3")) GTEST_SKIP() << "python3 missing";
  // The plist and the script are both written here.
  const std::string dir = testsupport::makeTempDir("defaults");
  // 2014-03-27 09:05:00 UTC.
  const auto defaults = app::lumaphoreRegisteredDefaults(platform::PlistDate{1395911100.0});
  const std::string plist = dir + "/defaults.plist";
  // The plist must be written before python3 reads it, so a failed write stops the test.
  ASSERT_TRUE(platform::writePlistFile(plist, defaults));
  const std::string script = dir + "/check.py";
  std::ofstream(script) << kCheckScript;
  const std::string logs = platform::userPath("~/Library/Logs/Quorvan/Lumaphore 2");
  // The expanded path must hold no '~', because the script compares it as a plain string with the
  // stored LogsFolderPath.
  EXPECT_EQ(logs.find('~'), std::string::npos);
  const auto result = testsupport::runProgram("python3", {script, plist, logs});
  // An exit code of 0 means every key, type and value matched; on failure the script's stderr
  // lines are shown.
  EXPECT_EQ(result.exitCode, 0) << result.err;
}
