// Per-frame time-code conversions over a whole day of frames: frame number -> label -> frame
// number, ours beside libavutil's av_timecode doing the same round trip, in one run.
//
//   ours (record):  seconds of the frame -> TimeCodeRecord -> seconds -> frame number
//   ours (text):    seconds of the frame -> "hh:mm:ss;ff" -> seconds -> frame number
//   libavutil:      av_timecode_get_smpte_from_framenum -> av_timecode_make_smpte_tc_string2
//                   -> av_timecode_init_from_string -> frame number
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/timecode.h>
}

#include "bench/bench_arguments.h"
#include "recorder/timecode/timing_utilities.h"

namespace {

// One rate under test: the decimal rate drives our conversions, the exact rational drives
// libavutil, and dropFrame chooses both the libavutil flag and how frame numbers map to seconds.
struct Rate {
  const char* name;
  double rate;
  AVRational av;
  bool dropFrame;
};

// Frames of one day of labels at this rate.
int framesPerDay(const AVTimecode& tc, bool dropFrame) {
  // tc.fps is the whole rate libavutil rounds to, 30 at 30000/1001. With drop frame, each ten
  // minutes holds fps*600 frames less nine minutes that each drop fps/30*2 labels: at 29.97,
  // 30*600 - 9*2 = 17,982, times 144 is 2,589,408 frames. At 59.94 it is 35,964 * 144 = 5,178,816.
  // Without drop frame, 25 gives 24*3600*25 = 2,160,000.
  const int fps = static_cast<int>(tc.fps);
  return dropFrame ? 24 * 6 * (fps * 600 - 9 * (fps / 30 * 2)) : 24 * 3600 * fps;
}

// At 29.97 drop frame, frame 29,970 is 1000 s. Without drop frame the division is by the rounded
// rate, so at 25 frame 50 is 2 s.
double framesSeconds(int frame, const Rate& r) {
  // Frame numbers count in real time at drop frame; without it the label counts whole rates.
  return r.dropFrame ? frame / r.rate : frame / std::round(r.rate);
}

// Inverts framesSeconds, rounding to the nearest frame so a small floating error from the round
// trip still lands on the right frame: 999.99999 s at 29.97 gives 29,970.
int frameOfSeconds(double seconds, const Rate& r) {
  return static_cast<int>(std::llround(seconds * (r.dropFrame ? r.rate : std::round(r.rate))));
}

// Keeps the fastest of the runs, divided by the frame count. The body returns how many frames
// failed their round trip, and any failure ends the process with status 1, so only correct
// conversions are timed.
template <typename Body>
double bestNanosecondsPerFrame(int frames, int repeats, Body body) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const long bad = body();
    const auto end = std::chrono::steady_clock::now();
    if (bad != 0) {
      std::fprintf(stderr, "round trip failed for %ld frames\n", bad);
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double, std::nano>(end - start).count() / frames);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "Per-frame time-code conversions beside libavutil.",
                        {{"REPEATS", bench::Argument::Number, "rounds (default 3)"}});
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Keeps libavutil's messages out of the printed table.
  av_log_set_level(AV_LOG_QUIET);
  const Rate rates[] = {
      {"25", 25.0, {25, 1}, false},
      {"29.97 DF", 29.97, {30000, 1001}, true},
      {"59.94 DF", 59.94, {60000, 1001}, true},
  };
  fmt::print("frame number -> label -> frame number, a day of frames, best of {} runs (ns per frame)\n", repeats);
  fmt::print("{:<10} {:>10} {:>14} {:>14} {:>14} {:>10}\n", "rate", "frames", "ours (record)", "ours (text)",
             "libavutil", "text ratio");
  bool slower = false;
  for (const Rate& r : rates) {
    AVTimecode tc{};
    // The start frame is 0. The fps this sets feeds framesPerDay, and the struct is what
    // av_timecode_get_smpte_from_framenum reads in the libavutil round trip.
    if (av_timecode_init(&tc, r.av, r.dropFrame ? AV_TIMECODE_FLAG_DROPFRAME : 0, 0, nullptr) != 0) return 1;
    const int frames = framesPerDay(tc, r.dropFrame);

    const double record = bestNanosecondsPerFrame(frames, repeats, [&] {
      long bad = 0;
      for (int frame = 0; frame < frames; ++frame) {
        const TimeCodeRecord label = TimingUtilities::timeCodeRecordWithSeconds(framesSeconds(frame, r), r.rate,
                                                                                r.dropFrame);
        const double seconds = TimingUtilities::secondsWithTimeCodeTime(label.t, r.rate, r.dropFrame);
        // The comparison adds 1 for each frame that does not come back as itself.
        bad += frameOfSeconds(seconds, r) != frame;
      }
      return bad;
    });

    const double text = bestNanosecondsPerFrame(frames, repeats, [&] {
      long bad = 0;
      for (int frame = 0; frame < frames; ++frame) {
        const std::string label = TimingUtilities::stringWithSeconds(framesSeconds(frame, r), r.rate, r.dropFrame);
        const double seconds = TimingUtilities::secondsWithTimeCodeString(label, r.rate, r.dropFrame);
        bad += frameOfSeconds(seconds, r) != frame;
      }
      return bad;
    });

    const double av = bestNanosecondsPerFrame(frames, repeats, [&] {
      long bad = 0;
      char buf[AV_TIMECODE_STR_SIZE];
      for (int frame = 0; frame < frames; ++frame) {
        // Frame number to packed SMPTE, then to text. The parse sets parsed.start to the frame
        // number of that label, so comparing it with frame checks the whole trip.
        const std::uint32_t smpte = av_timecode_get_smpte_from_framenum(&tc, frame);
        av_timecode_make_smpte_tc_string2(buf, r.av, smpte, 0, 0);
        AVTimecode parsed{};
        bad += av_timecode_init_from_string(&parsed, r.av, buf, nullptr) != 0 || parsed.start != frame;
      }
      return bad;
    });

    // One slower rate of either path is enough to report ours as slower and exit with status 2.
    slower = slower || text > av || record > av;
    // The last column is libavutil over the text path, so a value above 1 means the text path is
    // faster.
    fmt::print("{:<10} {:>10} {:>14.1f} {:>14.1f} {:>14.1f} {:>9.1f}x\n", r.name, frames, record, text, av,
               av / text);
  }
  fmt::print("{}\n", slower ? "ours is SLOWER than libavutil" : "ours is faster than libavutil at every rate");
  return slower ? 2 : 0;
}
