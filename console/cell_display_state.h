#pragma once
// What one grid cell shows, as the recorder's replies last set it: time code, counters, levels,
// preview, recording name, and which of its controls are enabled. The cell's view draws it; the
// cell's protocol fills it.
#include <QImage>

#include <array>
#include <cstdint>
#include <string>

struct CellDisplayState {
  std::string timeCode = "00:00:00:00";
  std::string elapsed = "00:00:00:00";
  std::array<double, 4> levels{};
  std::string droppedFrames;
  bool droppedFramesHidden = true;
  std::string remainingDisk;
  std::string recordingName;
  std::string recordingNameRefusal;  // why the recorder refused the name last sent
  bool autoRecName = false;
  QImage previewImage;
  std::uint64_t previewFrames = 0;
  bool contentEnabled = false;
  bool settingsButtonEnabled = true;
  bool oldScheduleEnabled = true;
  bool createRefMovie = false;
  bool createSelfMovie = false;

  // What polling no longer knows once it stops: preview, levels, counters and names.
  void clearCounters() {
    previewImage = QImage();
    levels = {};
    elapsed = "00:00:00:00";
    timeCode = "00:00:00:00";
    droppedFrames.clear();
    recordingName.clear();
    remainingDisk.clear();
  }
};
