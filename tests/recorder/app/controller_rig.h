#pragma once
// What the main-controller tests share: the process's capture rings, and controller options that
// capture the test pattern alone in a private folder, with the system's choice of port, no D-Bus
// service and one display.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/lumaphore_controller.h"
#include "support/test_support.h"
#include "recorder/capture/buffers/circular_audio_buffer.h"
#include "recorder/capture/buffers/circular_video_buffer.h"

namespace apptest {

using AudioRings = std::array<std::unique_ptr<capture::CircularAudioBuffer>, 16>;

// Makes new rings and installs them as the ones the engine writes into.
inline void installCaptureRings(std::unique_ptr<capture::CircularVideoBuffer>& video, AudioRings& audio) {
  video = std::make_unique<capture::CircularVideoBuffer>();
  capture::gVideoBuffer = video.get();
  for (std::size_t i = 0; i < audio.size(); ++i) {
    audio[i] = std::make_unique<capture::CircularAudioBuffer>();
    capture::gAudioBuffers[i] = audio[i].get();
  }
}

// Uninstalls them (after the controller that used them is gone).
inline void removeCaptureRings() {
  capture::gVideoBuffer = nullptr;
  capture::gAudioBuffers.fill(nullptr);
}

inline app::LumaphoreControllerOptions testControllerOptions(std::shared_ptr<platform::UserDefaults> defaults,
                                                             const std::string& folder) {
  app::LumaphoreControllerOptions options;
  options.defaults = std::move(defaults);
  options.engine.grabber.useALSA = false;
  options.engine.grabber.useV4L2 = false;
  options.temporaryRoot = folder;
  options.portNumber = 0;
  options.projectNameService = false;
  options.displayCount = [] { return std::optional<int>(1); };
  return options;
}

// A test with scripted alerts, a private folder and defaults file, and the capture rings; at the
// end the window the test made goes first, then the controller.
template <typename Window>
class ControllerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    alerts = std::make_shared<platform::ScriptedAlertPresenter>();
    platform::setAlertPresenter(alerts);
    dir = testsupport::makeTempDir("controller");
    defaults = std::make_shared<platform::UserDefaults>("com.quorvanmedia.test", dir + "/prefs.plist");
    installCaptureRings(videoRing, audioRings);
  }
  void TearDown() override {
    window.reset();
    controller.reset();
    removeCaptureRings();
    platform::setAlertPresenter(nullptr);
  }

  std::shared_ptr<platform::ScriptedAlertPresenter> alerts;
  std::string dir;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<capture::CircularVideoBuffer> videoRing;
  AudioRings audioRings;
  std::unique_ptr<app::LumaphoreController> controller;
  std::unique_ptr<Window> window;
};

}  // namespace apptest
