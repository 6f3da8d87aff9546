// Batch capture with the real main controller against the 9-pin deck simulator on a
// pseudo-terminal, on the test pattern, in real time (the deck's clock is never moved, so the cue,
// the pre-roll, the wait for the in point and the overrun limit all run as on a real deck): ranges
// recorded from their in point to their out point to the frame (ffprobe reads the takes), offsets
// from the defaults held to 300 frames and used by the cue and every check, points marked over the
// remote words on a drop-frame deck, a batch stopped at a reel change that nobody answers, takes
// whose tape stops or whose frames stop or go missing, and takes on a loaded machine.
#include <QCoreApplication>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "deck_rig.h"
#include "platform/foundation/network_files.h"
#include "platform/media/test_pattern.h"
#include "recorder/automation/remote_client.h"
#include "recorder/automation/tcp_server.h"
#include "recorder/scripting/scripting_service.h"

namespace fs = std::filesystem;
using tape::BatchCaptureRecord;

namespace {

using tapetest::batchItem;
using tapetest::tapeLabel;

// The frame count of a drop-frame label "hh:mm:ss;ff" at 29.97.
long long dropFrameCount(const std::string& text) {
  int h = 0, m = 0, s = 0, f = 0;
  if (std::sscanf(text.c_str(), "%d:%d:%d;%d", &h, &m, &s, &f) != 4) return -1;
  return std::llround(TimingUtilities::secondsWithTimeCodeTime(
                          {std::uint8_t(h), std::uint8_t(m), std::uint8_t(s), std::uint8_t(f)}, 30.0, true) *
                      30.0);
}

// What ffprobe reads of a take.
struct Take {
  long long frames = -1;          // video samples
  std::string startTimeCode;      // the time-code track's first label
  double videoSeconds = -1;       // the video stream's duration
  double soundLeadFrames = 99;    // how far the sound is ahead of the picture
};

// A range of the tape captured over the remote words into a picture whose rate is not the tape's.
struct PictureRateCase {
  const char* name;
  int num, den;               // the picture's rate
  const char* typedIn;        // the points as typed
  const char* typedOut;
  const char* in;             // the in point as VTRINPOINT answers it
  long long pictures;         // the take's pictures
  const char* startTimeCode;  // its time-code track's first label
};

// One range of tape and what its take must hold. The out point is not part of the take: a range
// from in to out holds out - in frames, from the in point plus its offset up to, not including,
// the out point plus its offset.
struct RangeCase {
  const char* name;
  TimeCodeRecordValue in, out;
  int inOffset, outOffset;      // "VTR In Point Offset", "VTR Out Point Offset" as set
  long long frames;             // expected frames of the take
  const char* startTimeCode;    // expected first label
};


class DeckBatchCaptureTest : public tapetest::DeckRig {
 protected:
  void SetUp() override {
    DeckRig::SetUp();
    if (HasFatalFailure() || palDeck() || !deckAnswersAtLaunch()) return;
    // A deck of the 525-line standard, and a picture that follows it: DV at 29.97 frames a
    // second whose own time code counts with drop frame too.
    deck->setStandard(false);
    deck->setPosition(1, 0, 0, 0);
    auto* engine = controller->grabber();
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->serialVTRController()->framesPerSecond() == 30.0; }, 20000));
    auto* video = engine->grabber().videoChannel();
    ASSERT_TRUE(video);
    engine->stopPreviewing();
    ASSERT_EQ(video->setFormat(platform::media::fourCC("dvc "), {30000, 1001}, 720, 480), 0);
    engine->grabber().testPattern().setStartTimeCode({}, true);
    ASSERT_EQ(engine->startPreviewing(), 0);
    // The engine takes the picture's rate from its frames.
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(engine->framesPerSecond() - 30000.0 / 1001.0) < 1e-6; }, 20000));
  }
  virtual bool palDeck() const { return true; }
  double deckFramesPerSecond() const { return palDeck() ? 25.0 : 30.0; }
  // Runs the recorder in real time until the condition holds.
  bool runUntil(const std::function<bool()>& condition, int timeoutMs = 60000) {
    return QTest::qWaitFor(condition, timeoutMs);
  }
  // The problem lines of the log, one a line.
  std::string problems() const {
    std::string text;
    for (const auto& entry : log->entries())
      if (entry.problem) text += entry.text + "\n";
    return text;
  }
  std::string probe(const std::string& path, const std::string& entries, const std::string& streams = "") {
    std::vector<std::string> args{"-v", "error"};
    if (!streams.empty()) args.insert(args.end(), {"-select_streams", streams});
    args.insert(args.end(), {"-show_entries", entries, "-of", "default=nw=1:nk=1", path});
    auto r = testsupport::runProgram("ffprobe", args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }
  Take probeTake(const std::string& path) {
    Take take;
    const std::string frames = probe(path, "stream=nb_frames", "v:0");
    const std::string seconds = probe(path, "stream=duration", "v:0");
    const std::string timeCode = probe(path, "stream_tags=timecode", "d:0");
    take.frames = std::strtoll(frames.c_str(), nullptr, 10);
    take.videoSeconds = std::strtod(seconds.c_str(), nullptr);
    take.startTimeCode = timeCode.substr(0, 11);
    EXPECT_GT(take.frames, 0) << frames << " / " << seconds << " / " << timeCode;
    return take;
  }
  // How far the sound of a take is ahead of its picture, in frames, as ffmpeg decodes them: the
  // test pattern flashes white on the first frame of each of its seconds and clicks on the
  // first samples of the same second.
  double soundLeadFrames(const std::string& path, double fps) {
    auto video = testsupport::runProgram(
        "ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-vf", "scale=8:8,format=gray", "-f", "rawvideo", "-"});
    auto audio = testsupport::runProgram(
        "ffmpeg", {"-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
    if (video.exitCode != 0 || audio.exitCode != 0) return 99;
    long long flash = -1, click = -1;
    for (std::size_t f = 0; f * 64 + 64 <= video.out.size() && flash < 0; ++f) {
      int sum = 0;
      for (std::size_t i = 0; i < 64; ++i) sum += static_cast<unsigned char>(video.out[f * 64 + i]);
      if (sum / 64 > 200) flash = static_cast<long long>(f);
    }
    for (std::size_t i = 0; i + 1 < audio.out.size() && click < 0; i += 2) {
      const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(audio.out[i]) |
                                               (static_cast<unsigned char>(audio.out[i + 1]) << 8));
      if (std::abs(v) > 20000) click = static_cast<long long>(i / 2);
    }
    if (flash < 0 || click < 0) return 99;
    // Both repeat every second: the offset between them, taken within half a second.
    double lead = double(flash) / fps - double(click) / 48000.0;
    lead -= std::round(lead);
    return lead * fps;
  }
  // Captures one range as a batch of one with the offsets in the defaults, and reads its take.
  Take captureRange(const RangeCase& c) {
    defaults->setInteger("VTR In Point Offset", c.inOffset);
    defaults->setInteger("VTR Out Point Offset", c.outOffset);
    auto range = batchItem(c.name, "Reel 1", c.in, c.out);
    auto* engine = controller->grabber();
    EXPECT_TRUE(controller->deck().vtrBatchCapture({range}));
    const bool done = runUntil([&] { return range->batchRecordStatus() == tape::kBatchRecordCaptured; });
    EXPECT_TRUE(done) << "status " << range->batchRecordStatus() << "\n" << problems();
    EXPECT_TRUE(QTest::qWaitFor([&] { return engine->status() == capture::kSeqGrabPreviewing; }, 20000));
    EXPECT_TRUE(engine->captureSucceeded());
    EXPECT_EQ(engine->vtrBatchCaptureCurrentIndex(), -1);
    const std::string take = dir + "/takes/" + c.name + ".mov";
    for (const auto& movie : engine->movies()) movie->waitUntilDone();
    if (!done || !fs::exists(take)) return {};
    Take t = probeTake(take);
    t.soundLeadFrames = soundLeadFrames(take, palDeck() ? 25.0 : 30000.0 / 1001.0);
    std::printf("%s: %lld frames (expected %lld), start %s (expected %s), video %.3f s, sound %+.2f frames ahead\n",
                c.name, t.frames, c.frames, t.startTimeCode.c_str(), c.startTimeCode, t.videoSeconds, t.soundLeadFrames);
    std::fflush(stdout);
    if (!::testing::Test::HasFailure()) fs::remove(take);
    return t;
  }
  // Captures one range while the picture source holds its frames back for `seconds` from the
  // moment the deck passes tape frame atTapeFrame; the deck's time code and the sound run on, the
  // held frames then arrive all at once.
  Take captureRangeHeldBack(const RangeCase& c, long long atTapeFrame, double seconds) {
    auto* engine = controller->grabber();
    bool stalled = false;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
      if (!stalled && engine->status() == capture::kSeqGrabRecording && deck->frameCount() >= atTapeFrame) {
        engine->grabber().testPattern().injectFaults({0, 0, seconds});
        stalled = true;
      }
    });
    watcher.start(1);
    Take t = captureRange(c);
    EXPECT_TRUE(stalled) << c.name;
    return t;
  }
  // One line to the recorder's remote-control port, and its reply.
  std::string ask(const std::string& line) {
    if (!remote) remote = std::make_unique<testsupport::RemoteClient>("127.0.0.1", controller->tcpServer()->port());
    EXPECT_TRUE(remote->connected());
    remote->sendLine(line + "\r\n");
    return remote->reply(10000);
  }
  // The problem lines written since the log held `from` lines.
  std::string problemsSince(std::size_t from) const {
    const auto entries = log->entries();
    std::string text;
    for (std::size_t i = from; i < entries.size(); ++i)
      if (entries[i].problem) text += entries[i].text + "\n";
    return text;
  }
  // The take VTRCAPTURE records between the points set, as ffprobe reads it (with how far its
  // sound is ahead of its picture when the picture's rate is given).
  Take remoteCapture(const std::string& name, double pictureRate = 0) {
    EXPECT_EQ(ask("SETAUTO 1 0"), "OK");
    EXPECT_EQ(ask("SETRECNAME 1 " + name), "OK");
    EXPECT_EQ(ask("VTRCAPTURE 1"), "OK") << problems();
    return takeOfCapture(name, pictureRate);
  }
  // The picture source gives uncompressed 320x180 pictures at num/den a second.
  void setPictureRate(int num, int den) {
    auto* engine = controller->grabber();
    auto* video = engine->grabber().videoChannel();
    ASSERT_TRUE(video);
    engine->stopPreviewing();
    ASSERT_EQ(video->setFormat(platform::media::fourCC("2vuy"), {num, den}, 320, 180), 0);
    ASSERT_EQ(engine->startPreviewing(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(engine->framesPerSecond() - double(num) / den) < 1e-9; }, 20000));
  }
  // Waits for the deck capture under way to end and reads its take.
  Take takeOfCapture(const std::string& name, double pictureRate = 0) {
    auto* engine = controller->grabber();
    EXPECT_TRUE(runUntil([&] { return controller->isRecording(); })) << problems();
    EXPECT_TRUE(runUntil([&] {
      return !engine->isBatchCapturing() && engine->vtrBatchCaptureCurrentIndex() == -1 &&
             engine->status() == capture::kSeqGrabPreviewing;
    }));
    EXPECT_TRUE(engine->captureSucceeded()) << problems();
    for (const auto& movie : engine->movies()) movie->waitUntilDone();
    const std::string path = dir + "/takes/" + name + ".mov";
    if (!fs::exists(path)) {
      ADD_FAILURE() << "no take " << path << "\n" << problems();
      return {};
    }
    Take t = probeTake(path);
    if (pictureRate > 0) t.soundLeadFrames = soundLeadFrames(path, pictureRate);
    std::printf("%s: %lld frames, start %s, video %.3f s, sound %+.2f frames ahead\n", name.c_str(), t.frames,
                t.startTimeCode.c_str(), t.videoSeconds, t.soundLeadFrames);
    std::fflush(stdout);
    if (!::testing::Test::HasFailure()) fs::remove(path);
    return t;
  }
  // A range across midnight on a tape recorded with time-of-day code, through VTRCAPTURE and
  // through an XML list imported and captured as a batch: each take holds the frames between its
  // points and is labelled from its in point.
  void expectRangeAcrossMidnight(const std::string& in, const std::string& out, long long frames) {
    ASSERT_EQ(ask("VTRSETINPOINT 1 " + in), "OK");
    ASSERT_EQ(ask("VTRSETOUTPOINT 1 " + out), "OK");
    Take take = remoteCapture("Midnight Remote");
    EXPECT_EQ(take.frames, frames);
    EXPECT_EQ(take.startTimeCode, in);
    tape::BatchCaptureList& list = controller->batchCaptureList();
    list.clear();
    ASSERT_TRUE(list.importXMLData("<batchcapturelist><event><uuid>M</uuid><recordingname>Midnight List</recordingname>"
                                   "<reelname>Reel 1</reelname><tcin>" + in + "</tcin><tcout>" + out +
                                       "</tcout></event></batchcapturelist>",
                                   true))
        << problems();
    ASSERT_EQ(list.size(), 1u);
    ASSERT_TRUE(list.capture(controller->deck())) << problems();
    take = takeOfCapture("Midnight List");
    EXPECT_EQ(take.frames, frames);
    EXPECT_EQ(take.startTimeCode, in);
    EXPECT_EQ(list.items()[0]->batchRecordStatus(), tape::kBatchRecordCaptured);
  }

  std::unique_ptr<testsupport::RemoteClient> remote;

  // Captures the case's range over the remote words: the take holds the range's tape frames at the
  // picture's rate, is labelled from its in point, its sound is in step with its picture, and the
  // tape is never taken to have left play speed.
  void expectPictureRateTake(const PictureRateCase& c) {
    SCOPED_TRACE(c.name);
    const std::size_t from = log->entries().size();
    ASSERT_EQ(ask(std::string("VTRSETINPOINT 1 ") + c.typedIn), "OK") << problemsSince(from);
    ASSERT_EQ(ask(std::string("VTRSETOUTPOINT 1 ") + c.typedOut), "OK") << problemsSince(from);
    EXPECT_EQ(ask("VTRINPOINT 1"), c.in);
    const double rate = double(c.num) / c.den;
    const Take take = remoteCapture(c.name, rate);
    EXPECT_EQ(take.frames, c.pictures);
    EXPECT_EQ(take.startTimeCode, c.startTimeCode);
    EXPECT_NEAR(take.videoSeconds, double(c.pictures) / rate, 0.002);
    EXPECT_NEAR(take.soundLeadFrames, 0.0, 0.5);
    EXPECT_EQ(problemsSince(from).find("not at play speed"), std::string::npos) << problemsSince(from);
  }

  // The take starts exactly at its in point and ends exactly at its out point, with its sound
  // in step with its picture.
  void expectTake(const RangeCase& c, const Take& t) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.startTimeCode, c.startTimeCode);
    EXPECT_EQ(t.frames, c.frames);
    EXPECT_NEAR(t.soundLeadFrames, 0.0, 0.5);
    EXPECT_NEAR(t.videoSeconds, double(t.frames) / (palDeck() ? 25.0 : 30000.0 / 1001.0), 0.002);
    EXPECT_EQ(t.startTimeCode.substr(8, 1), palDeck() ? ":" : ";");
  }

};

// A deck of the 525-line standard: 29.97 frames a second with drop-frame labels.
class DeckBatchCaptureDropFrameTest : public DeckBatchCaptureTest {
 protected:
  bool palDeck() const override { return false; }
};

// A clip of a list file: its points as written, and its in point and frames as the deck numbers them.
struct ListClip {
  const char* name;
  const char* in;
  const char* out;
  const char* label;  // the in point as the 29.97 drop-frame deck numbers it
  long long frames;
};

// A deck of the 525-line standard that says nothing until the test lets it.
class DeckBatchCaptureLateDeckTest : public DeckBatchCaptureTest {
 protected:
  bool palDeck() const override { return false; }
  bool deckAnswersAtLaunch() const override { return false; }
  void prepareDeck() override {
    deck->setStandard(false);
    deck->setSilent(true);
  }
  // A list of these clips, imported (by `import`, from the folder the list words read) while the
  // deck is silent: its points are kept as written. Once the deck answers, Capture reads them at
  // its rate and in its numbering, and each take holds its clip's frames, labelled from its in
  // point.
  void expectListCapturedAtTheDecksRate(const std::vector<ListClip>& clips,
                                        const std::function<void(const std::string& folder)>& import) {
    auto* engine = controller->grabber();
    setPictureRate(30000, 1001);
    if (HasFatalFailure()) return;
    ASSERT_EQ(ask("SETAUTO 1 0"), "OK");
    tape::BatchCaptureList& list = controller->batchCaptureList();
    list.clear();
    const std::size_t from = log->entries().size();
    const std::string folder = platform::networkFileFolder(platform::NetworkFileKind::BatchList);
    fs::create_directories(folder);
    import(folder);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list.size() == clips.size() && !list.importing(); }, 20000))
        << problemsSince(from);
    EXPECT_FALSE(engine->serialVTRController()->rateKnown());
    for (const auto& r : list.items()) EXPECT_TRUE(r->inLabel() && r->outLabel()) << r->recordingName();
    EXPECT_NE(log->lines().find(fmt::format("{} batch records imported keep their points as written until a deck "
                                            "answers",
                                            clips.size())),
              std::string::npos);
    deck->setPosition(0, 0, 50, 0);
    deck->setSilent(false);
    ASSERT_TRUE(runUntil([&] { return engine->serialVTRController()->rateKnown(); }, 20000));
    ASSERT_TRUE(list.capture(controller->deck())) << problemsSince(from);
    ASSERT_TRUE(runUntil(
        [&] {
          return engine->vtrBatchCaptureCurrentIndex() == -1 && !engine->isBatchCapturing() &&
                 engine->status() == capture::kSeqGrabPreviewing;
        },
        180000));
    for (const auto& movie : engine->movies()) movie->waitUntilDone();
    EXPECT_EQ(problemsSince(from), "");
    for (const auto& c : clips) {
      SCOPED_TRACE(c.name);
      tape::BatchCaptureRecordPtr record;
      for (const auto& r : list.items())
        if (r->recordingName() == c.name) record = r;
      ASSERT_TRUE(record);
      EXPECT_EQ(record->batchRecordStatus(), tape::kBatchRecordCaptured);
      ASSERT_TRUE(record->inPoint());
      EXPECT_EQ(record->inPoint()->string(), c.label);
      const std::string path = dir + "/takes/" + c.name + ".mov";
      ASSERT_TRUE(fs::exists(path)) << problemsSince(from);
      const Take take = probeTake(path);
      EXPECT_EQ(take.frames, c.frames);
      EXPECT_EQ(take.startTimeCode, c.label);
      std::printf("%s: %s to %s, %lld frames, start %s\n", c.name, c.in, c.out, take.frames, take.startTimeCode.c_str());
      std::fflush(stdout);
      if (!HasFailure()) fs::remove(path);
    }
  }
};


}  // namespace

// The take is measured by the frames' own time code, so its tolerance is none at either end.
// The recording starts half a second before the in point (the frames before it are not kept,
// nor their sound), so a slow start does not make the take late. No frame at or past the out
// point is written, however late the stop comes: the out point is seen in the frame that carries
// it (inside the capture tick that delivers it); the stop road follows at the next bookkeeping
// tick (every 6th tick of 2 ms, so up to 12 ms later, more when the machine is late), and the
// frames that arrive meanwhile are not stored. The engine previews again once the audio has
// caught up; the next item's cue starts at the first bookkeeping tick after that.
TEST_F(DeckBatchCaptureTest, RangesAreRecordedToTheFrameThroughTheMainControllersBatchItemRoad) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  const RangeCase cases[] = {
      {"Three Seconds", tapeLabel(1, 0, 10, 0), tapeLabel(1, 0, 13, 0), 2, 0, 73, "01:00:10:02"},
      {"One Second", tapeLabel(1, 0, 20, 0), tapeLabel(1, 0, 21, 0), 0, 0, 25, "01:00:20:00"},
      {"Over A Minute", tapeLabel(1, 0, 58, 15), tapeLabel(1, 1, 1, 10), 0, -3, 67, "01:00:58:15"},
  };
  for (const auto& c : cases) expectTake(c, captureRange(c));
  EXPECT_TRUE(alerts->shown().empty());
}

// Frames that arrive late and all at once, the picture source holding them back while the deck's
// time code and the sound run on. Held back just before the out point, they are still cut there.
// Held back just before the in point, they leave out only their own sound: the take's sound starts
// with the in point's, not with the tail of the pre-roll that reached the recorder before its
// frames did (a whole second held back puts the first click of the take inside the sound that came
// early).
TEST_F(DeckBatchCaptureTest, FramesHeldBackAreCutAtTheOutPointAndLeaveOutOnlyTheirSound) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  const struct {
    RangeCase range;
    long long atTapeFrame;
    double seconds;
  } cases[] = {
      {{"Held Back", tapeLabel(1, 0, 10, 0), tapeLabel(1, 0, 12, 0), 0, 0, 50, "01:00:10:00"}, 3612 * 25 - 3, 0.3},
      {{"Held Before", tapeLabel(1, 0, 10, 0), tapeLabel(1, 0, 12, 0), 0, 0, 50, "01:00:10:00"}, 3610 * 25 - 8, 1.0},
  };
  for (const auto& c : cases) expectTake(c.range, captureRangeHeldBack(c.range, c.atTapeFrame, c.seconds));
}

// The offsets come from the defaults at each batch start and are held to 300 frames either way
// (1000 frames in moves the start 12 s, not 40 s, past the in point). The cue, the wait for the in
// point, the take and the overrun limit all use the moved points: a take moved 12 s later is cued
// 5 s before its moved in point (not left to miss it), one whose out point is 12 s later runs its
// 15 s to the end, and one moved 12 s earlier is cued before its moved range (not past its end).
TEST_F(DeckBatchCaptureTest, OffsetsFromTheDefaultsAreHeldTo300FramesAndMoveTheCueAndEveryCheck) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  const RangeCase cases[] = {
      {"Offset Later", tapeLabel(1, 0, 10, 0), tapeLabel(1, 0, 13, 0), 1000, 1000, 75, "01:00:22:00"},
      {"Out Offset", tapeLabel(1, 0, 40, 0), tapeLabel(1, 0, 43, 0), 0, 300, 375, "01:00:40:00"},
      {"Offset Earlier", tapeLabel(1, 1, 20, 0), tapeLabel(1, 1, 23, 0), -300, -300, 75, "01:01:08:00"},
  };
  for (const auto& c : cases) {
    expectTake(c, captureRange(c));
    EXPECT_EQ(problems(), "") << c.name;
  }
  EXPECT_TRUE(alerts->shown().empty());
}

// 29.97 frames a second: a range over a minute whose first two labels drop-frame numbering
// skips (01:01:00;00 and ;01 do not exist) holds the 78 frames that lie between its labels,
// whether its points were written at 29.97 (as a list may keep them) or at the 30 the deck
// reports.
TEST_F(DeckBatchCaptureDropFrameTest, ADropFrameRangeIsRecordedToTheFrame) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  const RangeCase cases[] = {
      {"Drop Frame", tapeLabel(1, 0, 59, 20, 29.97, true), tapeLabel(1, 1, 2, 10, 29.97, true), 0, 0, 78, "01:00:59;20"},
      {"Drop Frame At 30", tapeLabel(1, 0, 29, 20, 30, true), tapeLabel(1, 0, 32, 10, 30, true), 0, 0, 80, "01:00:29;20"},
  };
  for (const auto& c : cases) expectTake(c, captureRange(c));
}

// On a 29.97 deck too, frames held back just before the in point leave out only their own sound
// (1601.6 samples a frame: the sound owed is counted in samples, not whole frames).
TEST_F(DeckBatchCaptureDropFrameTest, FramesHeldBackBeforeTheInPointLeaveOutOnlyTheirSound) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  const RangeCase c{"Held Before DF", tapeLabel(1, 0, 10, 0, 29.97, true), tapeLabel(1, 0, 12, 0, 29.97, true), 0, 0, 60,
                    "01:00:10;00"};
  expectTake(c, captureRangeHeldBack(c, dropFrameCount("01:00:10;00") - 8, 1.0));
}

// The time-code track counts as its source does: a drop-frame deck gives the track drop-frame
// labels even when the picture's own time code is non-drop.
TEST_F(DeckBatchCaptureDropFrameTest, TheTimeCodeTrackCountsAsTheDeckDoesWhateverThePictureSays) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  auto* engine = controller->grabber();
  engine->grabber().testPattern().setStartTimeCode({}, false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !engine->dropFrame(); }, 10000));
  const RangeCase c{"Non-Drop Picture", tapeLabel(1, 0, 10, 0, 29.97, true), tapeLabel(1, 0, 12, 0, 29.97, true), 0, 0, 60,
                    "01:00:10;00"};
  expectTake(c, captureRange(c));
}

// Points marked over the remote words on a drop-frame deck are the deck's time code at the mark,
// ten minutes and an hour into the tape (where a count of nominal seconds is 18 frames and 3.6 s
// early), and the take VTRCAPTURE records between them holds their frames, labelled from the marked
// in point.
TEST_F(DeckBatchCaptureDropFrameTest, PointsMarkedOverTheRemoteWordsAreTheDecksTimeCode) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  ASSERT_TRUE(controller->tcpServer());
  testsupport::RemoteClient client("127.0.0.1", controller->tcpServer()->port());
  ASSERT_TRUE(client.connected());
  const auto ask = [&](const std::string& line) {
    client.sendLine(line + "\r\n");
    return client.reply(10000);
  };
  // The deck stopped, and the recorder has seen where.
  const auto stopAndSettle = [&] {
    EXPECT_EQ(ask("VTRSTOP 1"), "OK");
    EXPECT_TRUE(QTest::qWaitFor([&] { return deck->transport() == peers::DeckSimulator::Transport::Stop; }, 10000));
    std::string told;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (told = ask("TIMECODE 1")) == deck->timeCodeText(); }, 10000))
        << "deck " << deck->timeCodeText() << ", recorder " << told;
  };
  ASSERT_EQ(ask("SETAUTO 1 0"), "OK");
  const struct {
    const char* name;
    int hours, minutes;  // where the tape is put, a second before the mark's minute
  } cases[] = {{"Marked At Ten Minutes", 0, 9}, {"Marked At One Hour", 0, 59}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ask(std::string("SETRECNAME 1 ") + c.name), "OK");
    deck->setPosition(c.hours, c.minutes, 59, 0);
    const long long start = deck->frameCount();
    // Shuttle past the minute and stop.
    ASSERT_EQ(ask("VTRSHUTTLE 1 2"), "OK");
    ASSERT_TRUE(QTest::qWaitFor([&] { return deck->frameCount() >= start + 90; }, 20000));
    stopAndSettle();
    ASSERT_EQ(ask("VTRMARKIN 1"), "OK");
    const std::string in = deck->timeCodeText();
    EXPECT_EQ(ask("VTRINPOINT 1"), in);
    // Play three seconds on and stop.
    ASSERT_EQ(ask("VTRPLAY 1"), "OK");
    ASSERT_TRUE(QTest::qWaitFor([&] { return deck->frameCount() >= dropFrameCount(in) + 90; }, 20000));
    stopAndSettle();
    ASSERT_EQ(ask("VTRMARKOUT 1"), "OK");
    const std::string out = deck->timeCodeText();
    EXPECT_EQ(ask("VTROUTPOINT 1"), out);
    // The take between them.
    ASSERT_EQ(ask("VTRCAPTURE 1"), "OK");
    auto* engine = controller->grabber();
    ASSERT_TRUE(runUntil([&] { return controller->isRecording(); }));
    ASSERT_TRUE(runUntil([&] { return !engine->isBatchCapturing() && engine->status() == capture::kSeqGrabPreviewing; }));
    EXPECT_TRUE(engine->captureSucceeded());
    for (const auto& movie : engine->movies()) movie->waitUntilDone();
    const std::string path = dir + "/takes/" + c.name + ".mov";
    ASSERT_TRUE(fs::exists(path));
    const Take take = probeTake(path);
    EXPECT_EQ(take.frames, dropFrameCount(out) - dropFrameCount(in));
    EXPECT_EQ(take.startTimeCode, in);
    std::printf("%s: marked %s to %s, %lld frames\n", c.name, in.c_str(), out.c_str(), take.frames);
  }
}

// Points typed with ';' over the remote words are drop-frame points whatever the picture counts
// (here without drop frame), ten minutes and an hour into the tape, where reading them without
// drop frame starts the take 18 frames and 3.6 s late. VTRINPOINT and VTROUTPOINT answer them as
// they were typed, and the take between them holds their 90 frames, labelled from the in point.
TEST_F(DeckBatchCaptureDropFrameTest, PointsTypedWithASemicolonAreDropFramePointsWhateverThePictureCounts) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  auto* engine = controller->grabber();
  engine->grabber().testPattern().setStartTimeCode({}, false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !engine->dropFrame(); }, 10000));
  // Typed with ':' on this deck, which counts drop frame, a point is the label it names there:
  // VTRINPOINT answers it in the deck's form, with ';'.
  const struct {
    const char* name;
    const char* typedIn;
    const char* typedOut;
    const char* in;
    const char* out;  // 90 frames later
    long long outFrame;
  } cases[] = {
      {"Typed At Ten Minutes", "00:10:01;28", "00:10:04;28", "00:10:01;28", "00:10:04;28", 18130},
      {"Typed At One Hour", "00:59:58;15", "01:00:01;15", "00:59:58;15", "01:00:01;15", 107937},
      {"Typed With Colons", "00:10:01:28", "00:10:04:28", "00:10:01;28", "00:10:04;28", 18130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ask(std::string("VTRSETINPOINT 1 ") + c.typedIn), "OK");
    ASSERT_EQ(ask(std::string("VTRSETOUTPOINT 1 ") + c.typedOut), "OK");
    EXPECT_EQ(ask("VTRINPOINT 1"), c.in);
    EXPECT_EQ(ask("VTROUTPOINT 1"), c.out);
    const Take take = remoteCapture(c.name);
    EXPECT_EQ(take.frames, 90);
    EXPECT_EQ(take.startTimeCode, c.in);
    EXPECT_NE(log->lines().find(fmt::format("Out point reached at frame {} of the tape", c.outFrame)), std::string::npos);
  }
}

// A picture at another rate than the tape's, as 720p work from 25 and 29.97 decks is: a 50p
// picture from a 25 frames a second deck holds two pictures of every tape frame, so a 3 s range is
// 150 pictures labelled from its in point (counting its pictures as tape frames gave the take up a
// second in, "not at play speed", with 50 pictures in its file).
TEST_F(DeckBatchCaptureTest, A50pPictureFromA25DeckHoldsTwoPicturesOfEveryTapeFrame) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  setPictureRate(50, 1);
  if (HasFatalFailure()) return;
  const PictureRateCase cases[] = {
      {"Fifty P", 50, 1, "01:00:10:00", "01:00:13:00", "01:00:10:00", 150, "01:00:10:00"},
      {"Fifty P Mid Second", 50, 1, "01:00:20:13", "01:00:23:13", "01:00:20:13", 150, "01:00:20:13"},
  };
  for (const auto& c : cases) expectPictureRateTake(c);
}

// A 59.94p picture from a 29.97 drop-frame deck: two pictures of every tape frame, so the 90 tape
// frames of a 3 s range are 180 pictures, labelled from the in point (both takes failed with 60
// pictures, labelled 00:10:02;02 for an in point of 00:10:01;28). A point typed with ':' on this
// deck is the label it names here, an hour into the tape too.
TEST_F(DeckBatchCaptureDropFrameTest, A5994pPictureFromA2997DeckHoldsTwoPicturesOfEveryTapeFrame) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  setPictureRate(60000, 1001);
  if (HasFatalFailure()) return;
  const PictureRateCase cases[] = {
      {"Fifty Nine P", 60000, 1001, "00:10:01;28", "00:10:04;28", "00:10:01;28", 180, "00:10:01;28"},
      {"Fifty Nine P With Colons", 60000, 1001, "00:59:58:15", "01:00:01:15", "00:59:58;15", 180, "00:59:58;15"},
  };
  for (const auto& c : cases) expectPictureRateTake(c);
}

// A 23.976 picture from a 29.97 deck (a film transfer with pulldown): the deck's own labels are its
// points (they were refused as "not a time code at 23.976 frames per second"), and the take holds
// four pictures of every five tape frames: 72 for the 90 tape frames of a 3 s range.
TEST_F(DeckBatchCaptureDropFrameTest, A23976PictureFromA2997DeckTakesTheDecksLabelsAndFourPicturesOfEveryFive) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  setPictureRate(24000, 1001);
  if (HasFatalFailure()) return;
  const PictureRateCase c{"Film Rate", 24000, 1001, "00:10:01;28", "00:10:04;28", "00:10:01;28", 72, "00:10:01:08"};
  expectPictureRateTake(c);
}

// Right after launch, before the deck has answered, the rate of its labels is not known: a point
// typed then is refused, saying so, rather than read at a guessed rate (a 29.97 deck's
// 00:00:59;28 was refused as "not a time code at 25 frames per second"). Once the deck answers the
// same point is its label, and the take between the points holds their frames from the in point.
TEST_F(DeckBatchCaptureLateDeckTest, APointTypedBeforeTheDeckAnswersIsRefusedUntilItsRateIsKnown) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  auto* engine = controller->grabber();
  setPictureRate(30000, 1001);
  if (HasFatalFailure()) return;
  const std::size_t from = log->entries().size();
  EXPECT_EQ(ask("VTRSETINPOINT 1 00:00:59;28"), "ERROR");
  EXPECT_NE(problemsSince(from).find("VTRSETINPOINT refused: \"00:00:59;28\" cannot be read yet: the deck's frame "
                                     "rate is not known until a deck answers"),
            std::string::npos)
      << problemsSince(from);
  EXPECT_EQ(ask("VTRINPOINT 1"), "NOT_SET");
  deck->setPosition(0, 0, 50, 0);
  deck->setSilent(false);
  ASSERT_TRUE(runUntil([&] { return engine->serialVTRController()->rateKnown(); }, 20000));
  EXPECT_TRUE(engine->serialVTRController()->dropFrame());
  ASSERT_EQ(ask("VTRSETINPOINT 1 00:00:59;28"), "OK") << problemsSince(from);
  ASSERT_EQ(ask("VTRSETOUTPOINT 1 00:01:02;28"), "OK") << problemsSince(from);
  EXPECT_EQ(ask("VTRINPOINT 1"), "00:00:59;28");
  EXPECT_EQ(ask("VTROUTPOINT 1"), "00:01:02;28");
  const Take take = remoteCapture("Late Deck");
  EXPECT_EQ(take.frames, dropFrameCount("00:01:02;28") - dropFrameCount("00:00:59;28"));
  EXPECT_EQ(take.startTimeCode, "00:00:59;28");
}

// Lists imported right after launch, before the deck has answered, as the remote word and the
// window import them: their points are labels of a deck whose rate is not known yet (they were read
// at a guessed 25 frames a second, which refused 00:10:01;28 and counted a ':' label in nominal
// seconds). Captured once the 29.97 drop-frame deck answers, each clip is its labels on that deck,
// ':' labels too, ten minutes and an hour into the tape: 90 frames from its in point.
const std::vector<ListClip> kListClips = {
    {"List At Ten Minutes", "00:10:01;28", "00:10:04;28", "00:10:01;28", 90},
    {"List At One Hour", "00:59:58;15", "01:00:01;15", "00:59:58;15", 90},
    {"List With Colons", "00:30:01:28", "00:30:04:28", "00:30:01;28", 90},
};

TEST_F(DeckBatchCaptureLateDeckTest, AnXMLListImportedBeforeTheDeckAnswersIsCapturedAtTheDecksRate) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  expectListCapturedAtTheDecksRate(kListClips, [&](const std::string& folder) {
    std::ofstream file(folder + "/early.xml");
    file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><batchcapturelist>";
    for (const auto& c : kListClips)
      file << "<event><uuid>" << c.name << "</uuid><recordingname>" << c.name << "</recordingname>"
           << "<reelname>Reel 1</reelname><tcin>" << c.in << "</tcin><tcout>" << c.out << "</tcout></event>";
    file << "</batchcapturelist>";
    file.close();
    EXPECT_EQ(ask("IMPORTXMLBATCHLIST 1 early.xml"), "OK");
  });
}

TEST_F(DeckBatchCaptureLateDeckTest, ATabDelimitedListImportedBeforeTheDeckAnswersIsCapturedAtTheDecksRate) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  const std::vector<ListClip> clips(kListClips.begin() + 1, kListClips.end());
  expectListCapturedAtTheDecksRate(clips, [&](const std::string& folder) {
    std::ofstream file(folder + "/early.txt", std::ios::binary);
    file << "Name\tIn\tOut\tReel\r";
    for (const auto& c : clips) file << c.name << "\t" << c.in << "\t" << c.out << "\tReel 1\r";
    file.close();
    controller->batchCaptureList().importTabDelimitedFileAtPathInBackground(folder + "/early.txt", true);
  });
}

// At 25 frames a second there is no drop-frame counting: a point typed with ';' is refused, and
// the log says why. A VTRCAPTURE refused says why in the log whatever the state: no point, an
// empty range, the deck cueing for a capture, a recording running, no deck.
TEST_F(DeckBatchCaptureTest, ASemicolonPointAt25AndEveryRefusedCaptureSayWhy) {
  const auto refused = [&](const std::string& line, const std::string& reason) {
    const std::size_t from = log->entries().size();
    EXPECT_EQ(ask(line), "ERROR") << line;
    EXPECT_NE(problemsSince(from).find(reason), std::string::npos) << line << "\n" << problemsSince(from);
  };
  refused("VTRSETINPOINT 1 01:00:10;00",
          "VTRSETINPOINT refused: \"01:00:10;00\" is a drop-frame time code (';'), which 25 frames per second does not "
          "count");
  EXPECT_EQ(ask("VTRINPOINT 1"), "NOT_SET");
  refused("VTRCAPTURE 1", "The deck capture was refused: no in point is set.");
  ASSERT_EQ(ask("VTRSETINPOINT 1 01:00:10:00"), "OK");
  ASSERT_EQ(ask("VTRSETOUTPOINT 1 01:00:10:00"), "OK");
  refused("VTRCAPTURE 1",
          "The deck capture was refused: its out point 01:00:10:00 is not after its in point 01:00:10:00.");
  refused("VTRSETOUTPOINT 1 01:00:13;00", "VTRSETOUTPOINT refused: \"01:00:13;00\" is a drop-frame time code");
  ASSERT_EQ(ask("VTRSETOUTPOINT 1 01:00:13:00"), "OK");
  ASSERT_EQ(ask("SETAUTO 1 0"), "OK");
  ASSERT_EQ(ask("SETRECNAME 1 Refusals"), "OK");
  ASSERT_EQ(ask("VTRCAPTURE 1"), "OK");
  refused("VTRCAPTURE 1", "The deck capture was refused: the deck is cueing.");
  ASSERT_TRUE(runUntil([&] { return controller->isRecording(); }));
  refused("VTRCAPTURE 1", "The deck capture was refused: a recording is running.");
  auto* engine = controller->grabber();
  ASSERT_TRUE(runUntil([&] { return !engine->isBatchCapturing() && engine->status() == capture::kSeqGrabPreviewing; }));
  deck->unplug();
  ASSERT_TRUE(runUntil([&] { return !engine->serialVTRController()->isConnected(); }, 20000));
  refused("VTRCAPTURE 1", "The deck capture was refused: the deck is not connected.");
}

// On a 25 frames a second tape recorded with time-of-day code: 23:59:58:00 to 00:00:01:00 is
// three seconds across midnight, 75 frames.
TEST_F(DeckBatchCaptureTest, ARangeAcrossMidnightIsCaptured) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  expectRangeAcrossMidnight("23:59:58:00", "00:00:01:00", 75);
}

// The same at 29.97 with drop-frame labels: 90 frames.
TEST_F(DeckBatchCaptureDropFrameTest, ARangeAcrossMidnightIsCaptured) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  expectRangeAcrossMidnight("23:59:58;00", "00:00:01;00", 90);
}

// On a loaded machine (four busy loops pinned with the recorder to two processors; the deck's own
// thread runs on the others, as a deck answers from its own hardware): a batch of 22 contiguous
// 3 s clips. Each clip is exact to the frame and tmcd, or reported as not exact (marked with the
// caution sign or failed, with a problem line in the log naming it); never a clip reported captured
// whose take is short or long. The deck, which keeps answering, is never declared gone. The ten
// single captures beside four and eight busy loops run through the recorder program
// (tests/peers/deck/deck_load_peer.py). It loads the machine itself, so ctest runs it alone (see
// CMakeLists.txt), not with the other tests of this file.
TEST_F(DeckBatchCaptureTest, DISABLED_ABatchOnALoadedMachineIsExactOrSaysSo) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  // The last two processors this process may use take the recorder and the busy loops.
  cpu_set_t own, loaded, others;
  ::sched_getaffinity(0, sizeof own, &own);
  CPU_ZERO(&loaded);
  others = own;
  for (int cpu = CPU_SETSIZE - 1, taken = 0; cpu >= 0 && taken < 2; --cpu)
    if (CPU_ISSET(cpu, &own)) CPU_SET(cpu, &loaded), CPU_CLR(cpu, &others), ++taken;
  ASSERT_GT(CPU_COUNT(&others), 0) << "one processor more than the two loaded ones is needed for the deck";
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    ::sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof loaded, &loaded);
  deck->runOn(others);
  std::vector<pid_t> loops;
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  for (int i = 0; i < 4; ++i) {
    const char* argv[] = {"/bin/sh", "-c", "while :; do :; done", nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, &attributes, const_cast<char* const*>(argv), environ) == 0)
      loops.push_back(pid);
  }
  ::posix_spawnattr_destroy(&attributes);
  struct Stop {
    std::vector<pid_t>& loops;
    ~Stop() {
      for (pid_t pid : loops) ::kill(pid, SIGKILL);
      for (pid_t pid : loops) ::waitpid(pid, nullptr, 0);
    }
  } stop{loops};
  ASSERT_EQ(loops.size(), 4u);
  auto* engine = controller->grabber();
  // The deck answers throughout: it is never declared gone.
  bool deckLost = false;
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout, [&] { deckLost |= !engine->serialVTRController()->isConnected(); });
  watcher.start(5);
  constexpr int kClips = 22;
  std::vector<std::shared_ptr<BatchCaptureRecord>> clips;
  for (int i = 0; i < kClips; ++i)
    clips.push_back(batchItem(fmt::format("Loaded {}", i), "Reel 1", tapeLabel(1, 0, 10 + 3 * i, 0),
                              tapeLabel(1, 0, 13 + 3 * i, 0)));
  ASSERT_TRUE(controller->deck().vtrBatchCapture({clips.begin(), clips.end()}));
  ASSERT_TRUE(runUntil([&] {
    return engine->vtrBatchCaptureCurrentIndex() == -1 && !engine->isBatchCapturing() &&
           engine->status() == capture::kSeqGrabPreviewing;
  }, 800000));
  for (const auto& movie : engine->movies()) movie->waitUntilDone();
  watcher.stop();
  int exact = 0, reported = 0, notReached = 0;
  for (int i = 0; i < kClips; ++i) {
    const std::string name = fmt::format("Loaded {}", i);
    SCOPED_TRACE(name);
    const std::string path = dir + "/takes/" + name + ".mov";
    const int status = clips[i]->batchRecordStatus();
    if (status == tape::kBatchRecordCaptured) {
      const Take take = probeTake(path);
      EXPECT_EQ(take.frames, 75);
      EXPECT_EQ(take.startTimeCode, fmt::format("01:{:02}:{:02}:00", (10 + 3 * i) / 60, (10 + 3 * i) % 60));
      ++exact;
    } else if (status == tape::kBatchRecordNotCaptured) {
      // After a clip that failed, which ended the batch.
      EXPECT_GT(reported, 0);
      ++notReached;
    } else {
      EXPECT_TRUE(status == tape::kBatchRecordCaution || status == tape::kBatchRecordFailed) << status;
      EXPECT_NE(problems().find("\"" + name + "\""), std::string::npos) << problems();
      ++reported;
    }
  }
  std::printf("loaded: %d exact, %d reported not exact, %d not reached after a failure\n", exact, reported, notReached);
  EXPECT_EQ(exact + reported + notReached, kClips);
  EXPECT_FALSE(deckLost) << problems();
  EXPECT_EQ(log->lines().find("the deck is not connected"), std::string::npos) << problems();
}

TEST_F(DeckBatchCaptureTest, AReelChangeNobodyAnswersEndsTheBatch) {
  // A background instance answers every alert with its default button; for the reel question
  // that is Cancel.
  platform::setAlertPresenter(std::make_shared<platform::BackgroundAlertPresenter>());
  auto first = batchItem("Batch A", "Reel A", tapeLabel(1, 0, 10, 0), tapeLabel(1, 0, 11, 10));
  auto second = batchItem("Batch B", "Reel B", tapeLabel(1, 0, 20, 0), tapeLabel(1, 0, 21, 10));
  auto third = batchItem("Batch C", "Reel B", tapeLabel(1, 0, 30, 0), tapeLabel(1, 0, 31, 10));
  ASSERT_TRUE(controller->deck().vtrBatchCapture({first, second, third}));
  ASSERT_TRUE(runUntil([&] { return controller->grabber()->vtrBatchCaptureCurrentIndex() == -1; }));
  EXPECT_EQ(first->batchRecordStatus(), tape::kBatchRecordCaptured);
  EXPECT_EQ(second->batchRecordStatus(), tape::kBatchRecordFailed);
  EXPECT_EQ(third->batchRecordStatus(), tape::kBatchRecordNotCaptured);
  EXPECT_NE(log->lines().find("Please insert the next reel named: 'Reel B'"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir + "/takes/Batch A.mov"));
  EXPECT_FALSE(fs::exists(dir + "/takes/Batch B.mov"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->grabber()->status() == capture::kSeqGrabPreviewing; }, 20000));
}

// The take follows its frames, and the deck is watched beside them: a tape that stops during the
// take ends it as failed at once (its frames are not the tape's), and a picture that stops coming
// fails the item when the range has had 5 s more than its length. Either way the batch ends, the
// engine previews again and an alert names the clip.
TEST_F(DeckBatchCaptureTest, ATakeWhoseTapeStopsOrWhosePictureStopsFails) {
  auto* engine = controller->grabber();
  {
    auto range = batchItem("Tape Stops", "Reel 1", tapeLabel(1, 0, 10, 0), tapeLabel(1, 0, 12, 0));
    ASSERT_TRUE(controller->deck().vtrBatchCapture({range}));
    // A second into the range, the tape stops.
    ASSERT_TRUE(runUntil([&] { return controller->isRecording() && deck->frameCount() >= 3610 * 25 + 25; }));
    deck->setTransport(peers::DeckSimulator::Transport::Stop);
    ASSERT_TRUE(runUntil([&] { return range->batchRecordStatus() == tape::kBatchRecordFailed; }, 30000));
    EXPECT_NE(log->lines().find("the tape did not play at play speed"), std::string::npos);
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->status() == capture::kSeqGrabPreviewing; }, 20000));
    EXPECT_FALSE(engine->captureSucceeded());
  }
  {
    auto range = batchItem("Overrun", "Reel 1", tapeLabel(1, 0, 20, 0), tapeLabel(1, 0, 21, 0));
    ASSERT_TRUE(controller->deck().vtrBatchCapture({range}));
    ASSERT_TRUE(runUntil([&] { return controller->isRecording() && deck->frameCount() >= 3620 * 25 - 10; }));
    engine->grabber().testPattern().injectFaults({0, 0, 9.0});
    ASSERT_TRUE(runUntil([&] { return range->batchRecordStatus() == tape::kBatchRecordFailed; }, 30000));
    EXPECT_NE(log->lines().find("the deck did not pass the out point in time"), std::string::npos);
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->status() == capture::kSeqGrabPreviewing; }, 20000));
    EXPECT_FALSE(engine->captureSucceeded());
    EXPECT_EQ(engine->vtrBatchCaptureCurrentIndex(), -1);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return alerts->shown().size() >= 2; }, 5000));
  EXPECT_NE(alerts->shown()[0].message.find("\"Tape Stops\""), std::string::npos);
  EXPECT_NE(alerts->shown()[1].message.find("\"Overrun\""), std::string::npos);
}

// The deck goes silent, then is unplugged, 3 s into a 6 s take. The frames are placed on the tape
// from the deck's last reading, which a lost deck keeps: the take is never taken to have reached
// its out point. It ends as a failure as soon as the deck is declared gone (well before the planned
// length and 5 s more), with its reason in the log, the item failed, the batch ended, the engine
// not reporting success (nor its scripting property "captureSucceeded") and an alert naming the
// clip; what was recorded stays on disk, marked in the log as cut short, and its movie holds what
// was recorded (about 3 s, not the range's 150 frames). The failure comes before the tape has
// played the range and 5 s more.
TEST_F(DeckBatchCaptureTest, ADeckLostDuringATakeFailsItWithItsReason) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  auto* engine = controller->grabber();
  scripting::ScriptingDevice scripted(*controller);
  const struct {
    const char* name;
    int inSecond;
    bool unplug;  // else silent
  } cases[] = {{"Deck Silent", 10, false}, {"Deck Unplugged", 30, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = log->entries().size();
    const std::size_t alertsBefore = alerts->shown().size();
    auto range = batchItem(c.name, "Reel 1", tapeLabel(1, 0, c.inSecond, 0), tapeLabel(1, 0, c.inSecond + 6, 0));
    auto after = batchItem(std::string(c.name) + " After", "Reel 1", tapeLabel(1, 0, c.inSecond + 10, 0),
                           tapeLabel(1, 0, c.inSecond + 12, 0));
    ASSERT_TRUE(controller->deck().vtrBatchCapture({range, after}));
    const long long inFrame = (3600 + c.inSecond) * 25;
    ASSERT_TRUE(runUntil([&] { return controller->isRecording() && deck->frameCount() >= inFrame + 75; }));
    const long long lostAt = deck->frameCount();
    if (c.unplug) deck->unplug();
    else deck->setSilent(true);
    ASSERT_TRUE(runUntil([&] { return range->batchRecordStatus() == tape::kBatchRecordFailed; }, 30000)) << problems();
    EXPECT_LT(deck->frameCount(), inFrame + 150 + 5 * 25);
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->status() == capture::kSeqGrabPreviewing; }, 20000));
    EXPECT_FALSE(engine->captureSucceeded());
    EXPECT_FALSE(scripted.captureSucceeded());
    EXPECT_EQ(engine->vtrBatchCaptureCurrentIndex(), -1);
    EXPECT_EQ(after->batchRecordStatus(), tape::kBatchRecordNotCaptured);
    const std::string said = problemsSince(from);
    EXPECT_NE(said.find("The deck stopped answering"), std::string::npos) << said;
    EXPECT_NE(said.find(fmt::format("The take of \"{}\" was cut short", c.name)), std::string::npos) << said;
    EXPECT_NE(said.find(fmt::format("The capture of \"{}\" failed: the deck stopped answering during the take", c.name)),
              std::string::npos)
        << said;
    std::string lines;
    for (std::size_t i = from; i < log->entries().size(); ++i) lines += log->entries()[i].text + "\n";
    EXPECT_EQ(lines.find("Out point reached"), std::string::npos) << lines;
    ASSERT_TRUE(QTest::qWaitFor([&] { return alerts->shown().size() > alertsBefore; }, 5000));
    EXPECT_NE(alerts->shown().back().message.find(fmt::format("\"{}\"", c.name)), std::string::npos);
    for (const auto& movie : engine->movies()) movie->waitUntilDone();
    const std::string path = dir + "/takes/" + c.name + ".mov";
    ASSERT_TRUE(fs::exists(path));
    // What decodes is what the header says: the frames up to the loss, give or take the time the
    // deck took to be declared gone, and never the whole range.
    const auto decoded = testsupport::runProgram(
        "ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                    "stream=nb_read_frames,nb_frames", "-of", "default=nw=1:nk=1", path});
    long long described = -1, read = -1;
    ASSERT_EQ(std::sscanf(decoded.out.c_str(), "%lld %lld", &described, &read), 2) << decoded.out;
    EXPECT_EQ(described, read);
    EXPECT_GE(read, lostAt - inFrame - 2);
    EXPECT_LT(read, 150);
    if (!c.unplug) {
      deck->setSilent(false);
      ASSERT_TRUE(runUntil([&] { return engine->serialVTRController()->isConnected(); }, 20000));
    }
  }
}

// A list whose second clip's out point is not after its in point, and whose third has a garbled
// in point, imported over the remote word: the whole list is taken ("OK"), the log names the two
// clips. Captured, the good clip is recorded, the reversed one fails with its reason and an alert
// naming it, and the batch stops there.
TEST_F(DeckBatchCaptureTest, AListWithAReversedClipIsImportedWithItsGoodClips) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  const std::string lists = platform::networkFileFolder(platform::NetworkFileKind::BatchList);
  fs::create_directories(lists);
  std::ofstream(lists + "/reversed.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><batchcapturelist>"
         "<event><uuid>G</uuid><recordingname>Good Clip</recordingname><reelname>Reel 1</reelname>"
         "<tcin>01:00:10:00</tcin><tcout>01:00:11:00</tcout></event>"
         "<event><uuid>R</uuid><recordingname>Reversed Clip</recordingname><reelname>Reel 1</reelname>"
         "<tcin>01:00:30:00</tcin><tcout>01:00:20:00</tcout></event>"
         "<event><uuid>X</uuid><recordingname>Garbled Clip</recordingname><reelname>Reel 1</reelname>"
         "<tcin>01:00:4O:00</tcin><tcout>01:00:50:00</tcout></event>"
         "</batchcapturelist>";
  tape::BatchCaptureList& list = controller->batchCaptureList();
  list.clear();
  EXPECT_EQ(ask("IMPORTXMLBATCHLIST 1 reversed.xml"), "OK") << problems();
  ASSERT_TRUE(QTest::qWaitFor([&] { return list.size() == 3u && !list.importing(); }, 20000)) << problems();
  EXPECT_NE(problems().find("Batch record \"Reversed Clip\" imported, but it cannot be captured as it is: its out point "
                            "01:00:20:00 is not after its in point 01:00:30:00"),
            std::string::npos)
      << problems();
  EXPECT_NE(problems().find("Batch record \"Garbled Clip\" imported, but it cannot be captured as it is: its in point "
                            "\"01:00:4O:00\" is not a time code at 25 frames per second"),
            std::string::npos)
      << problems();
  // Sorted by in point, the clip without one comes first: it fails at once and names why.
  EXPECT_FALSE(list.capture(controller->deck()));
  auto* engine = controller->grabber();
  const auto find = [&](const std::string& name) {
    for (const auto& r : list.items())
      if (r->recordingName() == name) return r;
    return tape::BatchCaptureRecordPtr();
  };
  ASSERT_TRUE(runUntil([&] { return engine->vtrBatchCaptureCurrentIndex() == -1 && !engine->isBatchCapturing(); }));
  EXPECT_EQ(find("Garbled Clip")->batchRecordStatus(), tape::kBatchRecordFailed);
  EXPECT_NE(problems().find("The capture of \"Garbled Clip\" failed: it has no in point"), std::string::npos)
      << problems();
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->status() == capture::kSeqGrabPreviewing; }, 20000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !alerts->shown().empty(); }, 5000));
  EXPECT_NE(alerts->shown().back().message.find("\"Garbled Clip\""), std::string::npos);
  // Without it, the good clip is captured and the reversed one stops the batch, named.
  find("Garbled Clip")->setBatchRecordStatus(tape::kBatchRecordCaptured);
  const std::size_t alertsBefore = alerts->shown().size();
  ASSERT_TRUE(list.capture(controller->deck())) << problems();
  ASSERT_TRUE(runUntil([&] {
    return engine->vtrBatchCaptureCurrentIndex() == -1 && !engine->isBatchCapturing() &&
           find("Reversed Clip")->batchRecordStatus() == tape::kBatchRecordFailed;
  })) << problems();
  EXPECT_EQ(find("Good Clip")->batchRecordStatus(), tape::kBatchRecordCaptured);
  EXPECT_NE(problems().find("The capture of \"Reversed Clip\" failed: its out point 01:00:20:00 is not after its in "
                            "point 01:00:30:00"),
            std::string::npos)
      << problems();
  ASSERT_TRUE(QTest::qWaitFor([&] { return alerts->shown().size() > alertsBefore; }, 5000));
  EXPECT_NE(alerts->shown().back().message.find("\"Reversed Clip\""), std::string::npos);
  EXPECT_FALSE(engine->captureSucceeded());
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->status() == capture::kSeqGrabPreviewing; }, 20000));
  for (const auto& movie : engine->movies()) movie->waitUntilDone();
  EXPECT_EQ(probeTake(dir + "/takes/Good Clip.mov").frames, 25);
  EXPECT_FALSE(fs::exists(dir + "/takes/Reversed Clip.mov"));
}

// Frames lost inside the take (the picture source loses two): the take cannot be exact, and says
// so: the clip is marked with the caution sign, the log has a problem line, and the engine does
// not report success.
TEST_F(DeckBatchCaptureTest, ATakeMissingFramesIsMarkedNotExact) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  auto* engine = controller->grabber();
  auto range = batchItem("Missing", "Reel 1", tapeLabel(1, 0, 10, 0), tapeLabel(1, 0, 13, 0));
  ASSERT_TRUE(controller->deck().vtrBatchCapture({range}));
  ASSERT_TRUE(runUntil([&] { return controller->isRecording() && deck->frameCount() >= 3611 * 25; }));
  engine->grabber().testPattern().injectFaults({2, 0, 0});
  ASSERT_TRUE(runUntil([&] { return engine->vtrBatchCaptureCurrentIndex() == -1 && !engine->isBatchCapturing(); }));
  EXPECT_EQ(range->batchRecordStatus(), tape::kBatchRecordCaution);
  EXPECT_FALSE(engine->captureSucceeded());
  EXPECT_NE(log->lines().find("The take of \"Missing\" is not exact: it holds 73 of the 75 frames"), std::string::npos)
      << log->lines();
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->status() == capture::kSeqGrabPreviewing; }, 20000));
  for (const auto& movie : engine->movies()) movie->waitUntilDone();
  EXPECT_EQ(probeTake(dir + "/takes/Missing.mov").frames, 73);
}

TEST_F(DeckBatchCaptureTest, AGoToEndsBackInPreviewAndAnUnusableRangeFailsItsItem) {
  auto* engine = controller->grabber();
  ASSERT_EQ(engine->status(), capture::kSeqGrabPreviewing);
  engine->goToTC(tapeLabel(1, 0, 40, 0));
  EXPECT_EQ(engine->status(), capture::kSeqGrabGoingToTimeCode);
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->status() == capture::kSeqGrabPreviewing; }, 20000));
  EXPECT_EQ(deck->timeCodeText(), "01:00:40:00");
  // Half a second of tape cannot be captured: the item fails, the batch ends and the engine
  // previews again instead of staying in the cueing state.
  auto tooShort = batchItem("Short", "Reel 1", tapeLabel(1, 0, 10, 0), tapeLabel(1, 0, 10, 12));
  auto after = batchItem("After", "Reel 1", tapeLabel(1, 0, 20, 0), tapeLabel(1, 0, 22, 0));
  EXPECT_FALSE(controller->deck().vtrBatchCapture({tooShort, after}));
  EXPECT_EQ(tooShort->batchRecordStatus(), tape::kBatchRecordFailed);
  EXPECT_EQ(engine->vtrBatchCaptureCurrentIndex(), -1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->status() == capture::kSeqGrabPreviewing; }, 20000));
  EXPECT_EQ(deck->countReceived(0x24, 0x31), 1);  // only the go-to's cue
}
