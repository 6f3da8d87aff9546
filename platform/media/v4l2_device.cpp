/*
 * Captures video from V4L2 devices through FFmpeg. The provider lists the /dev/video nodes that
 * report video capture and opens them by a uid made of kV4L2Prefix and the node's path. open only
 * records the requested format and input; start opens the node, sets up a decoder and a
 * FrameEncoder, and launches a thread that reads packets, decodes them, re-encodes each frame into
 * the channel's codec and pushes the results onto the device queue, timed on the run's frame grid.
 * stop joins that thread before freeing the contexts it uses.
 */
#include "platform/media/v4l2_device.h"

#include "platform/media/media_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libswscale/swscale.h>
}

#include <QDir>
#include <QFileInfo>
#include <cmath>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <mutex>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace platform::media {
namespace {

// Empty when the node cannot be opened, the query fails or the node cannot capture video; the
// provider skips such nodes. O_NONBLOCK keeps the open from waiting on a busy device.
std::string cardName(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  v4l2_capability cap{};
  std::string name;
  if (::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
    // device_caps is valid only when V4L2_CAP_DEVICE_CAPS is set, and then describes this node
    // rather than the whole card.
    const auto caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (caps & V4L2_CAP_VIDEO_CAPTURE)
      name.assign(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
  }
  ::close(fd);
  return name;
}

class V4L2Device : public VideoDevice {
 public:
  V4L2Device(std::string path, DeviceInfo info, std::shared_ptr<Clock> clock)
      : path_(std::move(path)), info_(std::move(info)), clock_(std::move(clock)) {}
  ~V4L2Device() override { stop(); }

  DeviceInfo info() const override { return info_; }

  Status open(const VideoFormat& requested, int input, VideoFormat& actual) override {
    // Only the codec is checked here; the device itself is first touched in start, and actual
    // always equals the request.
    stop();
    if (!canEncode(requested.codec)) return status::unsupportedFormat;
    format_ = requested;
    input_ = input;
    actual = format_;
    return status::ok;
  }

  Status start(std::int64_t runStartNs) override {
    stop();
    avdevice_register_all();
    const AVInputFormat* v4l2 = av_find_input_format("video4linux2");
    if (!v4l2) return status::noDevice;
    AVDictionary* opts = nullptr;
    // For example "720x576" and "25/1"; the input index goes to FFmpeg's channel option.
    const std::string size = std::to_string(format_.width) + "x" + std::to_string(format_.height);
    const std::string rate = std::to_string(format_.frameRate.num) + "/" + std::to_string(format_.frameRate.den);
    av_dict_set(&opts, "video_size", size.c_str(), 0);
    av_dict_set(&opts, "framerate", rate.c_str(), 0);
    av_dict_set(&opts, "channel", std::to_string(input_).c_str(), 0);
    AVFormatContext* ic = nullptr;
    const int rc = avformat_open_input(&ic, path_.c_str(), v4l2, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
      logProblem("Could not open the video device \"" + info_.name + "\".");
      return status::noDevice;
    }
    if (avformat_find_stream_info(ic, nullptr) < 0 || ic->nb_streams < 1) {
      avformat_close_input(&ic);
      return status::deviceError;
    }
    const AVCodecParameters* par = ic->streams[0]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!dec || avcodec_parameters_to_context(dec, par) < 0 || avcodec_open2(dec, codec, nullptr) < 0) {
      avcodec_free_context(&dec);
      avformat_close_input(&ic);
      return status::unsupportedFormat;
    }
    auto encoder = FrameEncoder::create(format_);
    if (!encoder) {
      avcodec_free_context(&dec);
      avformat_close_input(&ic);
      return status::encoderError;
    }
    // The bounds come from the stream as opened, which may differ from the requested size.
    bounds_ = {0, 0, par->width, par->height};
    input_ctx_ = ic;
    decoder_ = dec;
    encoder_ = std::move(encoder);
    runStart_ = runStartNs;
    running_ = true;
    // Every member the thread reads is set before it starts.
    thread_ = std::thread([this] { run(); });
    return status::ok;
  }

  void stop() override {
    // Joining first guarantees the thread no longer uses the input or decoder freed next.
    running_ = false;
    if (thread_.joinable()) thread_.join();
    avcodec_free_context(&decoder_);
    if (input_ctx_) avformat_close_input(&input_ctx_);
    encoder_.reset();
  }

  Rect sourceBounds() const override {
    // Before a successful start the bounds are zero-wide, so the requested size is reported.
    return bounds_.width ? bounds_ : Rect{0, 0, format_.width, format_.height};
  }

 private:
  void run() {
    AVPacket* pkt = av_packet_alloc();
    FramePtr frame = allocFrame();
    const auto num = format_.frameRate.num, den = format_.frameRate.den;
    // The same time base the channel uses: 30000/1001 gives scale 30000 and duration 1001; 25/1
    // gives scale 2500 and duration 100.
    const std::int64_t scale = den == 1001 ? num : std::llround(double(num) * 100.0 / double(den));
    const std::int64_t duration = den == 1001 ? 1001 : std::llround(double(scale) * double(den) / double(num));
    while (running_) {
      if (av_read_frame(input_ctx_, pkt) < 0) {
        // A failed read records the error and ends the thread; the device stays marked running
        // until stop.
        error_ = status::deviceError;
        break;
      }
      // Every frame decoded from this packet, and every sample encoded from it, shares this
      // capture time.
      const std::int64_t captured = clock_->nowNanoseconds();
      if (avcodec_send_packet(decoder_, pkt) >= 0) {
        while (avcodec_receive_frame(decoder_, frame.get()) == 0) {
          std::vector<std::vector<std::uint8_t>> out;
          // The frame is scaled to the format's size; the encoder may return no sample or several.
          encoder_->encode(frameToImage(frame.get(), format_.width, format_.height), out);
          for (auto& data : out) {
            MediaSample s;
            s.captureNs = captured;
            // The frame's place on the frame grid of the run, from its capture time.
            const double seconds = double(captured - runStart_) / 1e9;
            // Rounds to the nearest frame: at 25/1, a capture 1.03 s into the run gives 1.03 *
            // 2500 / 100 = 25.75, so frame 26 and time 2600.
            s.time = std::llround(seconds * double(scale) / double(duration)) * duration;
            s.data = std::move(data);
            queue_.push(std::move(s));
          }
        }
      }
      // The packet is reused, so its data is released on every pass.
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }

  std::string path_;
  DeviceInfo info_;
  std::shared_ptr<Clock> clock_;
  VideoFormat format_;
  int input_ = 0;
  Rect bounds_;
  AVFormatContext* input_ctx_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  std::unique_ptr<FrameEncoder> encoder_;
  std::int64_t runStart_ = 0;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

class V4L2Provider : public DeviceProvider {
 public:
  explicit V4L2Provider(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  std::vector<DeviceInfo> videoDevices() override {
    std::vector<DeviceInfo> out;
    const auto entries = QDir("/dev").entryInfoList({"video*"}, QDir::System | QDir::Files, QDir::Name);
    for (const auto& e : entries) {
      const std::string path = e.absoluteFilePath().toStdString();
      const std::string name = cardName(path);
      // Each device reports a single input.
      if (!name.empty()) out.push_back({std::string(kV4L2Prefix) + path, name, {"Input 1"}, false});
    }
    return out;
  }

  std::unique_ptr<VideoDevice> openVideo(const std::string& uid) override {
    // rfind from position 0 tests only for the prefix.
    if (uid.rfind(kV4L2Prefix, 0) != 0) return nullptr;
    // Enumerating again means only a node present now can open; its path is the uid after the
    // prefix.
    for (auto& d : videoDevices())
      if (d.uid == uid) return std::make_unique<V4L2Device>(uid.substr(std::strlen(kV4L2Prefix)), d, clock_);
    return nullptr;
  }

 private:
  std::shared_ptr<Clock> clock_;
};

}  // namespace

std::shared_ptr<DeviceProvider> makeV4L2Provider(std::shared_ptr<Clock> clock) {
  return std::make_shared<V4L2Provider>(std::move(clock));
}

}  // namespace platform::media
