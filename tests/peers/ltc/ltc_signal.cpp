#include "peers/ltc/ltc_signal.h"

#include <ltc.h>

#include <cstdio>

namespace peers {

std::string LTCLabel::text(bool dropFrame) const {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d%c%02d", hours, minutes, seconds, dropFrame ? ';' : ':', frames);
  return buffer;
}

LTCSignal makeLTC(double fps, LTCLabel start, long frameCount, unsigned sampleRate, double dBFS) {
  LTCSignal signal;
  const LTC_TV_STANDARD standard = fps == 25 ? LTC_TV_625_50 : fps == 24 ? LTC_TV_FILM_24 : LTC_TV_525_60;
  LTCEncoder* encoder = ltc_encoder_create(sampleRate, fps, standard, 0);
  ltc_encoder_set_volume(encoder, dBFS);
  SMPTETimecode tc{};
  tc.hours = static_cast<unsigned char>(start.hours);
  tc.mins = static_cast<unsigned char>(start.minutes);
  tc.secs = static_cast<unsigned char>(start.seconds);
  tc.frame = static_cast<unsigned char>(start.frames);
  ltc_encoder_set_timecode(encoder, &tc);
  LTCFrame frame;
  ltc_encoder_get_frame(encoder, &frame);
  signal.dropFrame = frame.dfbit != 0;
  auto take = [&] {
    ltcsnd_sample_t* buffer = nullptr;
    const int n = ltc_encoder_get_bufferptr(encoder, &buffer, 1);
    for (int i = 0; i < n; ++i) signal.samples.push_back(static_cast<std::int16_t>((int(buffer[i]) - 128) * 256));
  };
  signal.samples.reserve(static_cast<std::size_t>(frameCount * (sampleRate / fps + 2)));
  for (long i = 0; i < frameCount; ++i) {
    ltc_encoder_get_timecode(encoder, &tc);
    signal.labels.push_back({tc.hours, tc.mins, tc.secs, tc.frame});
    ltc_encoder_encode_frame(encoder);
    take();
    ltc_encoder_inc_timecode(encoder);
  }
  ltc_encoder_end_encode(encoder);
  take();
  ltc_encoder_free(encoder);
  return signal;
}

}  // namespace peers
