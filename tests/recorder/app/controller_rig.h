#pragma once
// What the main-controller tests share: the process's capture rings, and controller options that
// capture the test pattern alone in a private folder, with the system's choice of port, no D-Bus
// service and one display.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/user_defaults.h"
#include "recorder/app/lumaphore_controller.h"
#include "recorder/capture/circular_audio_buffer.h"
#include "recorder/capture/circular_video_buffer.h"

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

}  // namespace apptest
