#pragma once
// The recorder's registered defaults: the fallback value of every user setting, registered once
// per process before anything reads the settings. Values the user has written override them.
#include "platform/foundation/plist.h"

namespace platform {
class UserDefaults;
}

namespace app {

// Keys read by the record roads and the application (besides the registered ones below, these
// are used unregistered and read as NO, 0 or nil until written).
inline constexpr const char* kShouldReportDroppedFramesKey = "Should Report Dropped Frames";
inline constexpr const char* kEraseExistingFilesKey = "Erase Existing Files";
inline constexpr const char* kReferenceFilesExtensionKey = "ReferenceFilesExtension";
inline constexpr const char* kLaunchStartRecordingScriptKey = "Launch Start Recording Script";
inline constexpr const char* kStartRecordingScriptDelayKey = "Start Recording Script Delay";
inline constexpr const char* kLaunchStopRecordingScriptKey = "Launch Stop Recording Script";
inline constexpr const char* kStopRecordingScriptDelayKey = "Stop Recording Script Delay";
inline constexpr const char* kShouldSwitchCastdeckKey = "Should Switch Castdeck";
inline constexpr const char* kPreviewQualityKey = "Preview Quality";
inline constexpr const char* kPreviewFrameRateKey = "Preview Frame Rate";
inline constexpr const char* kBonjourCustomNameKey = "BonjourCustomName";
inline constexpr const char* kVTRInPointOffsetKey = "VTR In Point Offset";
inline constexpr const char* kVTROutPointOffsetKey = "VTR Out Point Offset";

// Every registered default with its value; "TimedRecordingEndTime 0" is the given moment and
// "LogsFolderPath" the logs folder with the tilde expanded.
platform::PlistDictionary lumaphoreRegisteredDefaults(platform::PlistDate now);

// Registers them in the given defaults, or in the process-wide ones (once per process) when null.
void registerLumaphoreDefaults(platform::UserDefaults* defaults = nullptr);

}  // namespace app
