#pragma once
// The video channel wrapper: the capture layer's video channel, the time of video stored in the
// current recording, the preview (a small picture of every shown frame, kept as JPEG bytes for the
// remote FRAME command) and full-size JPEG stills. Every captured frame passes through one decoder
// per capture run, in order, so that long-GOP codecs keep their reference frames; the preview
// rate limit and the still request only decide which decoded pictures are scaled and encoded.
// HDV and XDCAM frames are decoded by the frame decoder plug-in, the others by the codec services.
#include <QImage>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/codec.h"
#include "platform/media/device.h"
#include "plugin/frame_decoder_interface.h"
#include "recorder/capture/engine/sg_chan.h"

namespace platform::media {
class VideoChannel;
}

namespace capture {

// Where the channel shows its preview: the main window's image view, or a stand-in.
class SGVideoPreviewView {
 public:
  virtual ~SGVideoPreviewView() = default;
  // Pictures are made only while the view is in a window.
  virtual bool isInWindow() const = 0;
  virtual void setImage(const QImage& image) = 0;
};

// A rectangle of four single-precision values, as the preview's bounds are kept.
struct VideoRect {
  float x = 0, y = 0, width = 0, height = 0;
  bool operator==(const VideoRect&) const = default;
};

inline constexpr const char* kSGVideoPreviewViewBoundsChangedNotification =
    "SGVideoPreviewViewBoundsChangedNotification";

// Results of a still request.
inline constexpr std::int32_t kStillCannotReplace = -61;  // the file cannot be replaced
inline constexpr std::int32_t kStillBadName = -50;        // the name is not one file name

// The frame decoder plug-in, loaded once at launch from the given absolute folder (the folder of
// the program) and kept for the whole run. A missing file is not reported; a file that cannot be
// loaded, or of another interface version, is logged and not used. True when loaded.
bool loadFrameDecoderPlugin(const std::string& folder);
// Unloads it; every decoder it made must be gone (the engine released first).
void unloadFrameDecoderPlugin();
// The loaded plug-in's root object, or null.
framedecoder::FrameDecoderPluginInterface* videoToolboxDecompressorBundle();
// Whether the preview of frames of this code is decoded by the plug-in (the HDV codes).
bool isPlugInCodec(std::uint32_t codec);

class SGVideo : public SGChan {
 public:
  static constexpr int kPreviewHeight = 135;
  static constexpr double kPreviewJPEGQuality = 0.25;

  // A wrapper on a new video channel of the engine, or on the given existing channel. Nothing when
  // there is no engine or the channel cannot be made or tagged. The wrapper adds itself to the
  // engine's channel list.
  static std::shared_ptr<SGVideo> create(SGChanHost* grabber, ChannelComponent* channel = nullptr);
  ~SGVideo() override;

  bool isVideoChannel() const override { return true; }
  // The name of the selected input of the selected video device (for the channels table).
  std::string summaryString() const override { return selectedDevice(); }
  std::string selectedDevice() const;

  // The wrapper's own usage value; the capture channel itself stays "record", since the preview
  // is drawn here and not by the capture layer.
  std::int32_t usage() override { return mUsage; }
  std::int32_t setUsage(std::int32_t usage) override {
    mUsage = usage;
    return 0;
  }

  // ---- geometry ----
  VideoRect srcVideoBounds() const;
  // Width and height of the source, 16:9 wide when the engine sets a DV source to 16:9. False
  // when the source has no size.
  bool videoResolution(float* width, float* height) const;
  // The size the source is shown at, from its description: the codec's display size for
  // anamorphic codecs, else the stored size with its pixel shape; 16:9 for DV set so. False when
  // the source has no size.
  bool displaySize(double* width, double* height) const;
  VideoRect outputBounds() const;
  std::int32_t setOutputBounds(const VideoRect& bounds);
  VideoRect previewBounds() const { return mPreviewBounds; }
  // Stores the bounds and, when they changed, posts SGVideoPreviewViewBoundsChangedNotification.
  void setPreviewBounds(const VideoRect& bounds);
  // The size previews are made at for the current source: 135 high, the width in the shown
  // proportions.
  std::pair<int, int> previewSize() const;
  // The size stills are written at: the shown size in whole pixels.
  std::pair<int, int> stillSize() const;

  // ---- recorded time ----
  // Time units (of the channel's time scale) of video stored in the current movie.
  // Adds one frame's duration. A looping recording (`loopSeconds` > 0, the planned length of the
  // loop) starts its recorded time again at 0 each time it reaches the loop's length.
  void incrementRecordedTime(std::int64_t units, double loopSeconds = 0);
  std::int64_t recordedTime() const { return mRecordedTime.load(); }
  double recordedSeconds();
  void resetRecordedSeconds() { mRecordedTime.store(0); }

  // ---- preview ----
  void setPreviewView(SGVideoPreviewView* view) { mPreviewView = view; }
  SGVideoPreviewView* previewView() const { return mPreviewView; }
  void setPreviewQuality(std::uint32_t quality) { mPreviewQuality = quality; }
  std::uint32_t previewQuality() const { return mPreviewQuality; }
  // Preview frames per second at most; 0 shows every frame.
  void setDesiredPreviewFrameRate(float rate) { mDesiredPreviewFrameRate = rate; }
  float desiredPreviewFrameRate() const { return mDesiredPreviewFrameRate; }
  // Frames received since the run began, and frames the decoder was given (tests).
  std::uint32_t frameCount() const { return mFrameCount; }
  std::uint64_t decodedFrames() const { return mDecodedFrames; }
  // A decoder (or the plug-in's decompressor) is open for this run.
  bool hasDecoder() const { return mFullSizeDecoder || mFullSizeVideoToolboxDecompressor; }

  // Every captured frame, on the main thread: 0, or the error reading the channel's time scale or
  // description or decoding the frame with the codec services (the engine logs it; a preview
  // error never stops a recording).
  std::int32_t decompressData(const std::uint8_t* data, std::size_t size, std::int64_t time);
  // Replaces the decoding with the given function, whose status becomes the result (engine tests).
  using FrameSink = std::function<std::int32_t(const std::uint8_t* data, std::size_t size, std::int64_t time)>;
  void setPreviewSink(FrameSink sink) { mPreviewSink = std::move(sink); }

  // A copy of the latest preview JPEG, taken under the lock (empty before the first preview);
  // callable from any thread.
  std::vector<std::uint8_t> lastPreviewJPEGImageData() const;
  // The preview JPEG of the latest captured frame (the remote FRAME command), on the main thread:
  // while a window shows the preview, the latest it showed; otherwise the latest frame is decoded
  // now, unless its JPEG is already made. Empty before the first frame.
  std::vector<std::uint8_t> previewJPEGOfLatestFrame();
  // Makes the image the latest preview JPEG (quality 0.25); the JPEG end marker alone when the
  // source has no size.
  void updateJPEGDataRepresentationWithImage(const QImage& image);

  // ---- stills ----
  // Asks for a still of the next decoded picture, written as "<name>.jpg" in the folder (a folder
  // the destination-folder rule takes, held open from now on, so the file lands there whatever
  // happens to the path): 0; kStillBadName when the name is not one file name or the folder is not
  // absolute; kStillCannotReplace when a folder stands at "<name>.jpg" or the folder is refused or
  // cannot be opened. The file is written to a new temporary file beside it and renamed over an
  // existing file only when complete; a still that cannot be made writes nothing, logs a problem
  // and tells the handler. Requests made before the next picture each write their own still of it,
  // in order. `done` (main thread) is told the outcome of this still once it is known.
  using StillDone = std::function<void(bool written)>;
  std::int32_t requestJPEGFrameCapture(const std::string& folder, const std::string& name, double quality,
                                       StillDone done = {});
  // True while a still is asked for at "<pathWithoutExtension>.jpg" and not yet written.
  bool isStillPendingAtPath(const std::string& pathWithoutExtension) const;
  // The same for a path without extension ("<folder>/<name>").
  std::int32_t captureJPEGFrameAtPath(const std::string& pathWithoutExtension, double quality, StillDone done = {});
  // Gives up the still asked for at that path (no picture came in time): nothing is written, the
  // problem is logged and its `done` told.
  void cancelStillAtPath(const std::string& pathWithoutExtension, const std::string& why);
  bool needsFullSizeJPEGFrame() const { return mNeedsFullSizeJPEGFrame; }
  // Told the full path and the outcome of every still, on the main thread.
  using StillHandler = std::function<void(const std::string& path, bool written)>;
  void setStillHandler(StillHandler handler) { mStillHandler = std::move(handler); }

 private:
  SGVideo(SGChanHost* grabber, ChannelComponent* channel);
  platform::media::VideoChannel* mediaChannel() const;
  bool engineForces169() const;
  bool sourceIsWideDV() const;
  void resetForNewRun();
  std::int32_t readDescription();
  bool usesPlugIn() const;
  // Sets the preview's bounds from the source and, when `wantsDecoder`, opens the decoder (or the
  // plug-in's decompressor); a decoder that cannot be made marks the run as without one.
  void makeDecoders(bool wantsDecoder);
  void keepFrame(const std::uint8_t* data, std::size_t size, bool watched);
  bool restartAtKeyFrame(bool excludingLatest, bool* lastGavePicture);
  bool decodeFrame(const std::uint8_t* data, std::size_t size, std::int64_t time, std::int32_t* status);
  QImage pictureOfSize(int width, int height);
  void writeStill(const QImage& picture);
  void finishStill(bool written, const std::string& why);
  void writeOneStill(const QImage& picture);

  struct PendingStill {
    int folderFd = -1;
    std::string folder;
    std::string fileName;
    double quality = 0.5;
    StillDone done;
  };
  std::string pathOf(const PendingStill& still) const;

  std::atomic<std::int64_t> mRecordedTime{0};
  std::int32_t mUsage = 0;
  VideoRect mPreviewBounds;
  std::uint32_t mPreviewQuality = 0;
  SGVideoPreviewView* mPreviewView = nullptr;
  float mDesiredPreviewFrameRate = 0;
  std::int64_t mMinPreviewFrameDuration = 0;
  std::int64_t mLastPreviewTime = 0;  // time of the last frame shown in the preview
  std::int32_t mTimeScale = 0;
  std::uint32_t mFrameCount = 0;
  std::uint32_t mDecodeFailures = 0;

  std::vector<std::uint8_t> mDescription;  // the channel's image description for this run
  std::uint32_t mCodecType = 0;
  std::unique_ptr<platform::media::FrameDecoder> mFullSizeDecoder;
  std::unique_ptr<framedecoder::VideoToolboxDecompressor> mFullSizeVideoToolboxDecompressor;
  bool mDecoderFailed = false;  // no decoder could be made for this run
  bool mPreviewBoundsSet = false;  // set from the source on the first frame of a run
  bool mLongGop = false;        // frames refer to earlier ones
  std::uint64_t mDecodedFrames = 0;
  std::int64_t mLatestTime = 0;       // time of the latest frame received
  std::int64_t mPreviewJPEGTime = -1; // time of the frame the preview JPEG shows
  platform::media::SampleBytes mLatestFrame;       // intra codecs: the latest frame, while unwatched
  std::vector<std::vector<std::uint8_t>> mGroup;   // long GOP: the frames since the last key frame
  std::size_t mGroupBytes = 0;
  bool mGroupUsable = false;    // the group starts at a key frame
  bool mDecoderInStep = false;  // long GOP: the decoder was given every frame of the group so far

  std::optional<PendingStill> mStill;
  std::deque<PendingStill> mLaterStills;  // asked for while mStill was pending
  bool mNeedsFullSizeJPEGFrame = false;
  StillHandler mStillHandler;
  FrameSink mPreviewSink;

  mutable std::mutex mLastPreviewJPEGImageDataLock;
  std::vector<std::uint8_t> mLastPreviewJPEGImageData;
};

}  // namespace capture
