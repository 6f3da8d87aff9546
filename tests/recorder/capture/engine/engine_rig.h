#pragma once
// The capture engine on the test pattern under a virtual clock, with the process-wide rings, a
// scripted controller and a log catcher; the idle timer is driven by the test, one 2 ms tick at a
// time, and waits for the movie writers so that a loaded machine never makes them drop frames.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/media/test_pattern.h"
#include "recorder/capture/engine/seq_grab.h"

namespace enginetest {

struct LogCatcher : platform::LogSink {
  void write(std::string_view message, bool problem) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(problem ? "!" + std::string(message) : std::string(message));
  }
  bool has(std::string_view text) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // The lines written as problems, each with its leading "!".
  std::vector<std::string> problems() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (!l.empty() && l[0] == '!') out.push_back(l);
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

struct Controller : capture::SeqGrab_Controller {
  void stopButtonPushed(capture::SeqGrab* sender) override {
    ++stops;
    sender->setMovieDuration(sender->videoChannel() ? sender->videoChannel()->recordedSeconds() : 0.0);
    sender->stopRecording();
  }
  void signalDroppedFramesValueChange() override { ++droppedSignals; }
  void signalDiskFullForMovie(const std::string& path) override { diskFull.push_back(path); }
  void showCriticalAlert(const std::string& title, const std::string& message) override {
    alerts.push_back(title + " / " + message);
  }
  const capture::RecordingSettings* settings() override { return &recordingSettings; }
  std::optional<platform::PlistDictionary> userMetadata() override { return metadata; }
  void handleStartRecording() override { ++timeCodeStarts; }
  void handleStopRecording() override { ++timeCodeStops; }
  void sendReferenceMovieToFinalCutPro() override { ++handOffs; }
  void signalMovieWriteFailed(const std::string& path, const std::string&) override { writeFailures.push_back(path); }

  capture::RecordingSettings recordingSettings;
  std::optional<platform::PlistDictionary> metadata;
  int stops = 0, droppedSignals = 0, timeCodeStarts = 0, timeCodeStops = 0, handOffs = 0;
  std::vector<std::string> alerts, diskFull, writeFailures;
};

struct VideoSetup {
  std::uint32_t codec = platform::media::fourCC("2vuy");
  int width = 64;
  int height = 36;
  platform::media::Rational rate{25, 1};
  int audioTracks = 2;
};

// An engine on the test pattern alone, on a new virtual clock (or, with `realClock`, on the
// system clock, its devices delivering from threads of their own), whose idle timer the test runs.
inline std::unique_ptr<capture::SeqGrab> makeTestEngine(capture::SeqGrab_Controller* controller,
                                                        std::shared_ptr<platform::media::VirtualClock>& clock,
                                                        bool realClock = false, bool holdCoreWhileTaking = false) {
  clock = std::make_shared<platform::media::VirtualClock>();
  clock->set(1'000'000'000);
  capture::SeqGrabOptions options;
  if (!realClock) options.grabber.clock = clock;
  options.grabber.useALSA = false;
  options.grabber.useV4L2 = false;
  options.startIdleTimer = false;
  options.holdCoreWhileTaking = holdCoreWhileTaking;
  return capture::SeqGrab::create(controller, options);
}

class EngineRig : public ::testing::Test {
 protected:
  void SetUp() override { setUpEngine(VideoSetup{}); }

  void setUpEngine(const VideoSetup& setup) {
    log = std::make_shared<LogCatcher>();
    platform::setLogSink(log);
    // The engine's alerts are shown only while this default is on.
    platform::UserDefaults::standard()->registerDefaults({{"Should Report Dropped Frames", true}});
    videoRing = std::make_unique<capture::CircularVideoBuffer>();
    capture::gVideoBuffer = videoRing.get();
    for (std::size_t i = 0; i < audioRings.size(); ++i) {
      audioRings[i] = std::make_unique<capture::CircularAudioBuffer>();
      capture::gAudioBuffers[i] = audioRings[i].get();
    }
    engine = makeTestEngine(&controller, clock, realClock);
    ASSERT_TRUE(engine);
    video = capture::SGVideo::create(engine.get());
    ASSERT_TRUE(video);
    auto* vc = engine->grabber().videoChannel();
    ASSERT_EQ(vc->setFormat(setup.codec, setup.rate, setup.width, setup.height), platform::media::status::ok);
    vc->setUsage(platform::media::usage::record);
    for (int i = 0; i < setup.audioTracks; ++i) {
      auto a = capture::SGAudio::create(engine.get());
      ASSERT_TRUE(a);
      a->setUsage(platform::media::usage::record);
    }
  }

  void TearDown() override {
    if (HasFailure() && log) {
      std::lock_guard lock(log->mutex);
      for (const auto& line : log->lines) std::cerr << "log: " << line << "\n";
    }
    engine.reset();
    capture::gVideoBuffer = nullptr;
    capture::gAudioBuffers.fill(nullptr);
    platform::setLogSink(nullptr);
  }

  // Waits (in real time, bounded) while a writer is more than half a ring behind the capture.
  void paceWriters() {
    const std::uint64_t limit = videoRing->videoFrameCount() / 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const auto& movie : engine->movies()) {
      if (movie->isReferenceOnly()) continue;
      while (movie->threadStatus() != capture::WriterThreadState::Ended &&
             videoRing->storedFrames() > movie->recordedFrames() + limit &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Runs the idle timer for the given virtual seconds, one tick every 2 ms.
  void run(double seconds) {
    const int ticks = static_cast<int>(seconds / 0.002 + 0.5);
    for (int i = 0; i < ticks; ++i) {
      clock->advance(2'000'000);
      engine->idleTimer();
      if (i % 5 == 0) paceWriters();
    }
    QCoreApplication::processEvents();
  }

  // Runs until the engine has left the recording and stopping states (at most `limit` seconds).
  void runUntilPreviewing(double limit = 30.0) {
    for (int i = 0; i < int(limit / 0.01) && engine->status() != capture::kSeqGrabPreviewing; ++i) run(0.01);
    EXPECT_EQ(engine->status(), capture::kSeqGrabPreviewing);
  }

  // Waits until every writer of the latest recording has closed its file.
  void waitForWriters() {
    for (const auto& movie : engine->movies()) movie->waitUntilDone();
    QCoreApplication::processEvents();
  }

  capture::RecordingDestination destination(const std::string& path, bool highRes, bool reference) {
    capture::RecordingDestination d;
    if (highRes) d.setIsHighRes(true);
    if (reference) d.setIsHighResReference(true);
    d.setPath(path);
    return d;
  }

  bool realClock = false;  // set before setUpEngine
  std::shared_ptr<LogCatcher> log;
  std::unique_ptr<capture::CircularVideoBuffer> videoRing;
  std::array<std::unique_ptr<capture::CircularAudioBuffer>, capture::CircularAudioBuffer::kTrackCount> audioRings;
  std::shared_ptr<platform::media::VirtualClock> clock;
  Controller controller;
  std::unique_ptr<capture::SeqGrab> engine;
  std::shared_ptr<capture::SGVideo> video;
};

}  // namespace enginetest
