/*
 * Builds the table of fallback values for the recorder's user settings and registers it, either in
 * a UserDefaults passed in or, at most once per process, in the standard one, which is then
 * synchronized. The table is rebuilt on each call because one entry, the timed recording's end
 * time, is the moment passed in, and another, the logs folder, comes from defaultLogsFolderPath().
 */
#include "recorder/app/lumaphore_defaults.h"

#include <mutex>

#include "platform/foundation/user_defaults.h"
#include "recorder/app/log_controller.h"

namespace app {

// Each call returns a new dictionary. The end time is whatever moment the caller passes, so an
// unset "TimedRecordingEndTime 0" reads back as the time of registration. "Preview Quality" 0 and
// "Preview Frame Rate" 0.0 are the values of the main window's Minimum and Device Native preview
// menu items.
platform::PlistDictionary lumaphoreRegisteredDefaults(platform::PlistDate now) {
  using platform::PlistArray;
  return platform::PlistDictionary{
      {"Should Switch Castdeck", false},
      {"Castdeck Addresses", PlistArray{}},
      {"Start/Stop VTR When Recording", true},
      {"Start Recording Script Delay", 15},
      {"Stop Recording Script Delay", 15},
      {"Launch Start Recording Script", false},
      {"Launch Stop Recording Script", false},
      {"Make Read-Only Files", false},
      {"ReferenceFilesExtension", "ref"},
      {"Should Report Dropped Frames", true},
      {"CaptureInPoint", "00:00:00:00"},
      {"CaptureOutPoint", "00:00:00:00"},
      {"TimedRecordingModeIndex 0", 0},
      {"TimedRecordingDuration 0", 3600.0},
      {"TimedRecordingEndTime 0", now},
      {"VTR In Point Offset", 1},
      {"VTR Out Point Offset", -1},
      {"Preview Quality", 0},
      {"Preview Frame Rate", 0.0},
      {"TimeCodeBuddyUDPPortNumber", 4200},
      {"TimeCodeBuddyTCPPortNumber", 420},
      {"Serial Port Name", "KeySerial1"},
      {"VTRShutleReturnToZero", false},
      {"LogsFolderPath", defaultLogsFolderPath()},
  };
}

// With a defaults object passed in, every call registers again, with nothing guarding repeats and
// no synchronize. With null, std::call_once makes repeated calls register the standard defaults
// only the first time, and only that path synchronizes them afterwards.
void registerLumaphoreDefaults(platform::UserDefaults* defaults) {
  if (defaults) {
    defaults->registerDefaults(lumaphoreRegisteredDefaults(platform::PlistDate::now()));
    return;
  }
  static std::once_flag once;
  std::call_once(once, [] {
    auto standard = platform::UserDefaults::standard();
    standard->registerDefaults(lumaphoreRegisteredDefaults(platform::PlistDate::now()));
    standard->synchronize();
  });
}

}  // namespace app
