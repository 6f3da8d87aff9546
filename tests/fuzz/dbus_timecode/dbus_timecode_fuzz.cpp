// The capture in and out points that arrive as text (SetCaptureInPoint and SetCaptureOutPoint on
// D-Bus, VTRSETINPOINT and VTRSETOUTPOINT on the remote port), on any bytes, at the device's rate.
// Never a fault; a point taken is a label of the day at that rate, drop frame exactly when the
// text says so (';') or the device counts so, and its frame is the one libavutil's av_timecode
// counts for the same label (a label drop-frame counting skips is first moved to the next one,
// which libavutil must write back as that label).
//
// The first byte picks the device's rate (and its drop-frame counting where the rate has one);
// the rest is the text, as D-Bus hands it over: UTF-8 through a QString.
#include "fuzz_support.h"
#include "recorder/timecode/time_code_record_value.h"

#include <QString>

extern "C" {
#include <libavutil/timecode.h>
}

#include <cmath>
#include <string>

namespace {

struct DeviceRate {
  double framesPerSecond;
  AVRational exact;
  bool dropFrame;
};

constexpr DeviceRate kRates[] = {
    {23.976, {24000, 1001}, false}, {24.0, {24, 1}, false},          {25.0, {25, 1}, false},
    {29.97, {30000, 1001}, true},   {29.97, {30000, 1001}, false},   {30.0, {30, 1}, false},
    {50.0, {50, 1}, false},         {59.94, {60000, 1001}, true},    {59.94, {60000, 1001}, false},
    {60.0, {60, 1}, false},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzzsupport::pick(data, size, std::size(kRates));
  if (!input) return 0;
  const DeviceRate& rate = kRates[input->mode];
  const QByteArray raw(reinterpret_cast<const char*>(input->data), static_cast<qsizetype>(input->size));
  const std::string text = QString::fromUtf8(raw).toStdString();
  std::string why;
  auto point = capturePointFromText(text, rate.framesPerSecond, rate.dropFrame, &why);
  if (!point) {
    fuzzsupport::check(!why.empty(), "a refusal says why");
    return 0;
  }
  const int nominal = static_cast<int>(std::lround(av_q2d(rate.exact)));
  fuzzsupport::check(point->hours() >= 0 && point->hours() < 24 && point->minutes() >= 0 && point->minutes() < 60 &&
                         point->seconds() >= 0 && point->seconds() < 60 && point->frames() >= 0 &&
                         point->frames() < nominal,
                     "a label of the day at the rate");
  const bool semicolon = text.find(';') != std::string::npos;
  fuzzsupport::check(point->dropFrame() == (semicolon || rate.dropFrame), "drop frame as the text or device says");
  fuzzsupport::check(!point->dropFrame() || nominal == 30 || nominal == 60, "drop frame only where it counts");

  const double seconds = point->doubleValue();  // moves a skipped drop-frame label on
  AVTimecode tc;
  const int flags = point->dropFrame() ? AV_TIMECODE_FLAG_DROPFRAME : 0;
  fuzzsupport::check(av_timecode_init_from_components(&tc, rate.exact, flags, point->hours(), point->minutes(),
                                                      point->seconds(), point->frames(), nullptr) == 0,
                     "libavutil takes the label");
  char label[AV_TIMECODE_STR_SIZE];
  av_timecode_make_string(&tc, label, 0);
  char ours[AV_TIMECODE_STR_SIZE];
  std::snprintf(ours, sizeof ours, "%02d:%02d:%02d%c%02d", point->hours(), point->minutes(), point->seconds(),
                point->dropFrame() ? ';' : ':', point->frames());
  fuzzsupport::check(std::string(label) == ours, "the label is one the counting has");
  // Drop-frame seconds are real time (the frame over the rate); a label without drop frame counts
  // its seconds as whole label seconds and its frames over the rate, as the time-code type always
  // has. Either way the frame is libavutil's.
  const double fps = point->framesPerSecond();
  const long long frame = point->dropFrame()
                              ? std::llround(seconds * fps)
                              : std::llround(std::floor(seconds) * nominal + (seconds - std::floor(seconds)) * fps);
  fuzzsupport::check(frame == tc.start, "the frame libavutil counts");
  return 0;
}
