/*
 * Wraps libltc's encoder and decoder for tests. makeLTC gives the encoder a start timecode and
 * lets it count frames, recording each label before that frame is encoded; makeRawLTC instead
 * loads arbitrary data bits into every frame. Both drain the encoder after each frame and once
 * more after ending the encode, turning its unsigned 8-bit samples into signed 16-bit ones.
 * decodeWithLibltc feeds samples to the decoder in blocks and maps each decoded frame back to the
 * same eight-byte layout, with setData and dataOf mirroring each other bit for bit.
 */
#include "peers/ltc/ltc_signal.h"

#include <ltc.h>

#include <algorithm>
#include <cstdio>

namespace peers {

// For two-digit fields the text is 11 characters, e.g. {1,0,0,0} with drop frame gives
// "01:00:00;00"; snprintf truncates anything longer to fit the 16 bytes.
std::string LTCLabel::text(bool dropFrame) const {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d%c%02d", hours, minutes, seconds, dropFrame ? ';' : ':', frames);
  return buffer;
}

namespace {

void takeSamples(LTCEncoder* encoder, std::vector<std::int16_t>& samples) {
  ltcsnd_sample_t* buffer = nullptr;
  // A last argument of 1 makes libltc empty its buffer after handing it out, so each call returns
  // only samples not taken before.
  const int n = ltc_encoder_get_bufferptr(encoder, &buffer, 1);
  // The 8-bit sample is centred on 128: 128 gives 0, 0 gives -32768 and 255 gives 32512.
  for (int i = 0; i < n; ++i) samples.push_back(static_cast<std::int16_t>((int(buffer[i]) - 128) * 256));
}

// The frame's fields from its 64 data bits, and back.
void setData(LTCFrame& f, const LTCData& d) {
  // Low nibble holds timecode or flag bits, high nibble the user bits; e.g. d[1] = 0x2D gives
  // frame_tens 1, dfbit 1, col_frame 1 and user2 2.
  f.frame_units = d[0] & 15u, f.user1 = d[0] >> 4;
  f.frame_tens = d[1] & 3u, f.dfbit = (d[1] >> 2) & 1u, f.col_frame = (d[1] >> 3) & 1u, f.user2 = d[1] >> 4;
  f.secs_units = d[2] & 15u, f.user3 = d[2] >> 4;
  f.secs_tens = d[3] & 7u, f.biphase_mark_phase_correction = (d[3] >> 3) & 1u, f.user4 = d[3] >> 4;
  f.mins_units = d[4] & 15u, f.user5 = d[4] >> 4;
  f.mins_tens = d[5] & 7u, f.binary_group_flag_bit0 = (d[5] >> 3) & 1u, f.user6 = d[5] >> 4;
  f.hours_units = d[6] & 15u, f.user7 = d[6] >> 4;
  f.hours_tens = d[7] & 3u, f.binary_group_flag_bit1 = (d[7] >> 2) & 1u, f.binary_group_flag_bit2 = (d[7] >> 3) & 1u;
  f.user8 = d[7] >> 4;
}

LTCData dataOf(const LTCFrame& f) {
  const auto byte = [](unsigned low, unsigned high) { return static_cast<std::uint8_t>(low | high << 4); };
  return {byte(f.frame_units, f.user1),
          byte(f.frame_tens | f.dfbit << 2 | f.col_frame << 3, f.user2),
          byte(f.secs_units, f.user3),
          byte(f.secs_tens | f.biphase_mark_phase_correction << 3, f.user4),
          byte(f.mins_units, f.user5),
          byte(f.mins_tens | f.binary_group_flag_bit0 << 3, f.user6),
          byte(f.hours_units, f.user7),
          byte(f.hours_tens | f.binary_group_flag_bit1 << 2 | f.binary_group_flag_bit2 << 3, f.user8)};
}

LTC_TV_STANDARD standardOf(double fps) {
  // Both 29.97 and 30, and any other rate, use the 525/60 standard.
  return fps == 25 ? LTC_TV_625_50 : fps == 24 ? LTC_TV_FILM_24 : LTC_TV_525_60;
}

}  // namespace

LTCSignal makeLTC(double fps, LTCLabel start, long frameCount, unsigned sampleRate, double dBFS) {
  LTCSignal signal;
  LTCEncoder* encoder = ltc_encoder_create(sampleRate, fps, standardOf(fps), 0);
  ltc_encoder_set_volume(encoder, dBFS);
  SMPTETimecode tc{};
  tc.hours = static_cast<unsigned char>(start.hours);
  tc.mins = static_cast<unsigned char>(start.minutes);
  tc.secs = static_cast<unsigned char>(start.seconds);
  tc.frame = static_cast<unsigned char>(start.frames);
  ltc_encoder_set_timecode(encoder, &tc);
  LTCFrame frame;
  ltc_encoder_get_frame(encoder, &frame);
  // The drop-frame flag is read from the frame libltc built, so the labels' separator follows the
  // encoder's choice rather than a test of fps.
  signal.dropFrame = frame.dfbit != 0;
  auto take = [&] { takeSamples(encoder, signal.samples); };
  // Room for every frame plus slack, e.g. 250 frames at 48000 Hz and 25 fps reserves 250 × 1922 =
  // 480500 samples.
  signal.samples.reserve(static_cast<std::size_t>(frameCount * (sampleRate / fps + 2)));
  for (long i = 0; i < frameCount; ++i) {
    // The label is read before encoding and incrementing, so labels[i] is the timecode carried by
    // frame i and labels[0] is the start.
    ltc_encoder_get_timecode(encoder, &tc);
    signal.labels.push_back({tc.hours, tc.mins, tc.secs, tc.frame});
    ltc_encoder_encode_frame(encoder);
    take();
    ltc_encoder_inc_timecode(encoder);
  }
  ltc_encoder_end_encode(encoder);
  // The samples written by ending the encode are collected here.
  take();
  ltc_encoder_free(encoder);
  return signal;
}

LTCSignal makeRawLTC(double fps, const std::vector<LTCData>& frames, unsigned sampleRate, double dBFS) {
  LTCSignal signal;
  LTCEncoder* encoder = ltc_encoder_create(sampleRate, fps, standardOf(fps), 0);
  ltc_encoder_set_volume(encoder, dBFS);
  for (const LTCData& data : frames) {
    LTCFrame frame;
    ltc_frame_reset(&frame);  // the sync word
    setData(frame, data);
    ltc_encoder_set_frame(encoder, &frame);
    ltc_encoder_encode_frame(encoder);
    takeSamples(encoder, signal.samples);
  }
  ltc_encoder_end_encode(encoder);
  takeSamples(encoder, signal.samples);
  ltc_encoder_free(encoder);
  return signal;
}

std::vector<LibltcFrame> decodeWithLibltc(const std::vector<std::int16_t>& samples, unsigned sampleRate, double fps) {
  std::vector<LibltcFrame> frames;
  // The decoder gets the nominal samples per frame (1920 at 48000 Hz and 25 fps) and a queue of 32
  // frames; draining it after every 1024-sample block keeps it far from full.
  LTCDecoder* decoder = ltc_decoder_create(static_cast<int>(sampleRate / fps), 32);
  constexpr std::size_t kBlock = 1024;
  std::vector<short> block;
  for (std::size_t at = 0; at < samples.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, samples.size() - at);
    block.assign(samples.begin() + static_cast<long>(at), samples.begin() + static_cast<long>(at + n));
    // Passing the block's position makes off_start and off_end absolute indices into samples.
    ltc_decoder_write_s16(decoder, block.data(), n, static_cast<ltc_off_t>(at));
    LTCFrameExt frame;
    while (ltc_decoder_read(decoder, &frame)) {
      LibltcFrame f;
      f.data = dataOf(frame.ltc);
      f.start = frame.off_start;
      f.end = frame.off_end;
      f.reverse = frame.reverse != 0;
      frames.push_back(f);
    }
  }
  ltc_decoder_free(decoder);
  return frames;
}

}  // namespace peers
