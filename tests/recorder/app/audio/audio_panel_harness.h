#pragma once
// Running the modal audio settings panel from a test: the script runs inside the panel's modal
// loop and ends by pressing one of its buttons.
#include <QComboBox>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "recorder/app/audio/audio_settings_panel.h"
#include "support/test_support.h"

namespace audiotest {

// Runs the panel of the engine's first audio channel; `script` gets it while it is up.
inline int runPanel(capture::SGAudio& channel, capture::SeqGrab& engine,
                    const std::function<void(app::SGAudioSettings&)>& script) {
  app::SGAudioSettings panel(channel, engine);
  bool ran = false;
  QTimer::singleShot(0, &panel, [&] {
    ran = true;
    script(panel);
    // A script that failed part way still closes the panel.
    if (panel.isVisible()) panel.cancelButton()->click();
  });
  const int result = panel.showPanel();
  EXPECT_TRUE(ran);
  return result;
}

// Chooses the pop-up item whose title starts with `title`, as a user does.
inline bool choose(QComboBox* popUp, const QString& title) {
  for (int i = 0; i < popUp->count(); ++i)
    if (popUp->itemText(i).startsWith(title)) {
      popUp->setCurrentIndex(i);
      emit popUp->activated(i);
      return true;
    }
  return false;
}

// ffmpeg's astats of the first audio stream (or a raw file): channel 1's peak and RMS levels.
struct Levels {
  double peak = 0, rms = 0;
  bool ok = false;
};
inline Levels astats(const std::vector<std::string>& input) {
  std::vector<std::string> args = {"-hide_banner", "-nostats", "-v", "info"};
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(), {"-map", "0:a:0", "-af", "astats", "-f", "null", "-"});
  const auto r = testsupport::runProgram("ffmpeg", args, 60000);
  Levels l;
  std::smatch m;
  const std::regex channel(R"(Channel: 1[\s\S]*?Peak level dB: (-?[0-9.inf]+)[\s\S]*?RMS level dB: (-?[0-9.inf]+))");
  if (r.exitCode == 0 && std::regex_search(r.err, m, channel)) {
    l.peak = std::stod(m[1]);
    l.rms = std::stod(m[2]);
    l.ok = true;
  }
  return l;
}

}  // namespace audiotest
