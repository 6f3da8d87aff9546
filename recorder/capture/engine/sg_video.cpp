/*
 * Drives the video channel wrapper. It loads an optional frame decoder plug-in once per process,
 * makes or adopts a capture channel, and turns delivered compressed frames into preview pictures,
 * preview JPEGs and still files. decompressData handles each frame. It detects a new run, caches
 * the time scale and description, applies the preview rate limit, and keeps the frame: the latest
 * one, or for long-GOP codecs the group since the last key frame. It decodes only when the window,
 * a pending still or previewJPEGOfLatestFrame needs a picture. Still requests queue with an open
 * folder descriptor each, are written through a temporary file and a rename, and finishStill moves
 * the queue on.
 */
#include "recorder/capture/engine/sg_video.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QPluginLoader>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/notification_center.h"
#include "platform/media/codec.h"
#include "platform/media/descriptions.h"
#include "platform/media/frame_order.h"
#include "platform/media/grabber.h"
#include "recorder/capture/engine/codec_tables.h"
#include "recorder/capture/four_char_code.h"
#include "recorder/capture/engine/media_components.h"
#include "recorder/capture/engine/seq_grab.h"
#include "recorder/capture/values/checked_folder.h"

namespace capture {

namespace media = platform::media;

// ---------------------------------------------------------------------------------------------
// The frame decoder plug-in

namespace {
// The loader and the atomic interface pointer are set together under gPlugInMutex. Readers use
// only the atomic, so videoToolboxDecompressorBundle takes no lock.
std::mutex gPlugInMutex;
std::unique_ptr<QPluginLoader> gPlugInLoader;
std::atomic<framedecoder::FrameDecoderPluginInterface*> gPlugIn{nullptr};
}  // namespace

bool loadFrameDecoderPlugin(const std::string& folder) {
  std::lock_guard lock(gPlugInMutex);
  // Loading happens once. After a success, later calls return true without looking at folder.
  if (gPlugIn.load()) return true;
  const QString dir = QString::fromStdString(folder);
  if (dir.isEmpty() || !QDir::isAbsolutePath(dir)) {
    platform::writeProblemToLogf("Frame decoder plug-in not loaded: \"{}\" is not an absolute folder", folder);
    return false;
  }
  const QString path = QDir(dir).filePath(QString::fromLatin1(framedecoder::kPluginFileName));
  // A missing file returns false without a log line.
  if (!QFileInfo(path).isFile()) return false;  // no plug-in: previews go without it
  auto loader = std::make_unique<QPluginLoader>(path);
  const QJsonObject meta = loader->metaData();
  // The interface id and version are checked in the metadata first, and the version again through
  // interfaceVersion() on the instance.
  const int version = meta.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("interfaceVersion")).toInt();
  if (meta.value(QStringLiteral("IID")).toString() != QLatin1String(FrameDecoderPluginInterface_iid) ||
      version != framedecoder::kInterfaceVersion) {
    platform::writeProblemToLogf("Frame decoder plug-in \"{}\" not loaded: interface {} version {}, expected {}",
                                 path.toStdString(), meta.value(QStringLiteral("IID")).toString().toStdString(),
                                 version, framedecoder::kInterfaceVersion);
    return false;
  }
  QObject* root = loader->instance();
  auto* plugIn = qobject_cast<framedecoder::FrameDecoderPluginInterface*>(root);
  if (!plugIn || plugIn->interfaceVersion() != framedecoder::kInterfaceVersion) {
    platform::writeProblemToLogf("Frame decoder plug-in \"{}\" not loaded: {}", path.toStdString(),
                                 loader->errorString().toStdString());
    // The library is unloaded before the loader is destroyed at the end of this scope.
    loader->unload();
    return false;
  }
  gPlugInLoader = std::move(loader);
  gPlugIn.store(plugIn);
  return true;
}

void unloadFrameDecoderPlugin() {
  std::lock_guard lock(gPlugInMutex);
  // The pointer is cleared before unloading, so a later videoToolboxDecompressorBundle call
  // returns null.
  gPlugIn.store(nullptr);
  if (gPlugInLoader) gPlugInLoader->unload();
  gPlugInLoader.reset();
}

framedecoder::FrameDecoderPluginInterface* videoToolboxDecompressorBundle() { return gPlugIn.load(); }

// ---------------------------------------------------------------------------------------------
// Creation and channel queries

bool isPlugInCodec(std::uint32_t codec) {
  // Only these fifteen codes go to the plug-in decompressor in makeDecoders; every other code uses
  // media::FrameDecoder.
  switch (codec) {
    case fourCC("hdv1"): case fourCC("hdv2"): case fourCC("hdv3"): case fourCC("hdv4"): case fourCC("hdv5"):
    case fourCC("hdv6"): case fourCC("hdv7"): case fourCC("hdv8"): case fourCC("hdv9"): case fourCC("hdva"):
    case fourCC("xdv2"): case fourCC("xdv3"): case fourCC("xdv6"): case fourCC("xdv7"): case fourCC("xdv8"):
      return true;
    default:
      return false;
  }
}

namespace {

// These are the codes whose shown width changes when the engine forces 16:9.
bool isDVCodec(std::uint32_t codec) {
  return codec == fourCC("dv5n") || codec == fourCC("dv5p") || codec == fourCC("dvc ") || codec == fourCC("dvcp") ||
         codec == fourCC("dvpp");
}

// A group longer than this (or a stream whose key frames are not found) is not kept.
constexpr std::size_t kMaxGroupFrames = 300;
// A group reaching 300 frames, or one a frame would push past 64 MiB, is dropped whole by
// keepFrame, which then waits for the next key frame.
constexpr std::size_t kMaxGroupBytes = std::size_t(64) << 20;


// 135 × w / h cut to whole pixels (a tiny allowance keeps exact quotients whole).
int previewWidthFor(double width, double height) {
  if (width <= 0 || height <= 0) return 0;
  // Example: a source shown at 853.33 × 480 gives 135 × 853.33 / 480 = 240.00, which the allowance
  // keeps at 240 rather than 239.
  return static_cast<int>(SGVideo::kPreviewHeight * width / height + 1e-6);
}

// The size a picture of this description is shown at: the codec's own display size where it
// stores fewer pixels than it shows (DVCPRO HD, HDV, XDCAM), else the stored size with the pixel
// shape of its 'pasp' applied. A standard-definition DV source set to 16:9 is shown 16:9 wide;
// the flag means nothing to any other codec.
std::optional<std::pair<double, double>> shownSizeOf(const std::vector<std::uint8_t>& bytes, bool dv16by9) {
  auto description = media::ImageDescription::fromBytes(bytes);
  if (!description || description->width <= 0 || description->height <= 0) return std::nullopt;
  double width = description->width, height = description->height;
  media::ImageDescription stored = *description;
  // The display size wins only when it is positive and differs from the stored size. Otherwise a
  // 'pasp' with both spacings positive scales the width. Example: 720 × 480 with spacings 10 and
  // 11 is shown at 654.5 × 480.
  const DisplayResolution display = patchVideoResolution(stored);
  if (display.width > 0 && display.height > 0 && (display.width != stored.width || display.height != stored.height)) {
    width = display.width;
    height = display.height;
  } else if (const auto aspect = description->pixelAspectRatio(); aspect && aspect->hSpacing > 0 && aspect->vSpacing > 0) {
    width = width * aspect->hSpacing / aspect->vSpacing;
  }
  // The 16:9 override runs last and replaces any width found above, keeping the height.
  if (dv16by9 && isDVCodec(description->codecType)) width = height * 16.0 / 9.0;
  return std::make_pair(width, height);
}

}  // namespace

SGVideo::SGVideo(SGChanHost* grabber, ChannelComponent* channel) : SGChan(grabber, channel) {}

SGVideo::~SGVideo() {
  // A still still waiting may come from the picture a long-GOP decoder holds back.
  resetForNewRun();
  // The current still is put at the front of the queue, so the loop below fails it together with
  // the later ones. Each gets done(false) and has its folder descriptor closed, and mStillHandler
  // is not called for them.
  if (mStill) mLaterStills.push_front(std::move(*mStill));
  mStill.reset();
  for (const PendingStill& still : mLaterStills) {
    ::close(still.folderFd);
    if (still.done) still.done(false);
  }
  // Clearing the tag stops the capture layer from reaching this wrapper through the channel.
  if (ChannelComponent* c = chanComponent()) c->setRefCon(nullptr);
}

std::shared_ptr<SGVideo> SGVideo::create(SGChanHost* grabber, ChannelComponent* channel) {
  if (!grabber) return nullptr;
  if (!channel) {
    GrabberComponent* component = grabber->seqGrabComponent();
    if (!component || component->newChannel(fourCC("vide"), &channel) != 0 || !channel) return nullptr;
  }
  std::shared_ptr<SGVideo> self(new SGVideo(grabber, channel));
  // On failure the new wrapper is released here, and its base destructor disposes the channel,
  // whether it was made here or adopted.
  if (channel->setRefCon(self.get()) != 0) return nullptr;
  // The output bounds start as the source bounds, before the wrapper joins the engine.
  self->setOutputBounds(self->srcVideoBounds());
  grabber->addChannel(self);
  // The capture channel records; the wrapper keeps its own usage value.
  self->SGChan::setUsage(1);
  self->mUsage = 3;
  self->timeScale();
  return self;
}

media::VideoChannel* SGVideo::mediaChannel() const {
  // Null when the component is not a MediaChannelComponent or its channel is not a video channel.
  // Every media query below then falls back to an empty or zero result.
  auto* component = dynamic_cast<MediaChannelComponent*>(chanComponent());
  return component ? dynamic_cast<media::VideoChannel*>(&component->channel()) : nullptr;
}

bool SGVideo::engineForces169() const {
  const auto* engine = dynamic_cast<const SeqGrab*>(grabber());
  return engine && engine->force169ForDV();
}

bool SGVideo::sourceIsWideDV() const {
  const media::VideoChannel* channel = mediaChannel();
  return channel && isDVCodec(channel->format().codec) && engineForces169();
}

std::string SGVideo::selectedDevice() const {
  const media::VideoChannel* channel = mediaChannel();
  return channel ? channel->inputName() : std::string();
}

VideoRect SGVideo::srcVideoBounds() const {
  const media::VideoChannel* channel = mediaChannel();
  if (!channel) return {};
  const media::Rect r = channel->srcVideoBounds();
  // The iSight camera reports a 1600 × 1200 source but delivers 640 × 480.
  if (r.width == 1600 && r.height == 1200 && channel->device().name == "iSight") return {0, 0, 640, 480};
  return {float(r.x), float(r.y), float(r.width), float(r.height)};
}

bool SGVideo::videoResolution(float* width, float* height) const {
  const VideoRect r = srcVideoBounds();
  float w = r.width;
  const float h = r.height;
  // Example: a 720 × 480 DV source with 16:9 forced reports 853 × 480, since 480 × 16 / 9 = 853.3
  // rounds to 853.
  if (sourceIsWideDV()) w = std::round(h * 16.0f / 9.0f);
  if (width) *width = w;
  if (height) *height = h;
  // False when either side is zero. updateJPEGDataRepresentationWithImage uses this to store no
  // JPEG.
  return w > 0 && h > 0;
}

VideoRect SGVideo::outputBounds() const {
  const media::VideoChannel* channel = mediaChannel();
  if (!channel) return {};
  const media::Rect r = channel->bounds();
  return {float(r.x), float(r.y), float(r.width), float(r.height)};
}

std::int32_t SGVideo::setOutputBounds(const VideoRect& bounds) {
  media::VideoChannel* channel = mediaChannel();
  if (!channel) return -50;
  // A zero or negative size is ignored with status 0. The origin is always set to 0, 0, and the
  // sizes are cut to whole pixels.
  if (bounds.width <= 0 || bounds.height <= 0) return 0;
  return channel->setBounds({0, 0, int(bounds.width), int(bounds.height)});
}

void SGVideo::setPreviewBounds(const VideoRect& bounds) {
  // A notification is posted only when the bounds actually change.
  if (bounds == mPreviewBounds) return;
  mPreviewBounds = bounds;
  platform::NotificationCenter::defaultCenter().post(kSGVideoPreviewViewBoundsChangedNotification, this);
}

bool SGVideo::displaySize(double* width, double* height) const {
  // The description read at the start of a run is preferred. Before one exists, the channel is
  // asked for its current description.
  std::vector<std::uint8_t> description = mDescription;
  if (description.empty()) {
    const media::VideoChannel* channel = mediaChannel();
    if (!channel || channel->sampleDescription(description) != 0) return false;
  }
  const auto shown = shownSizeOf(description, engineForces169());
  if (!shown) return false;
  if (width) *width = shown->first;
  if (height) *height = shown->second;
  return true;
}

std::pair<int, int> SGVideo::previewSize() const {
  double w = 0, h = 0;
  if (!displaySize(&w, &h)) return {0, 0};
  // The height is fixed at kPreviewHeight, and the width follows the shown aspect.
  return {previewWidthFor(w, h), kPreviewHeight};
}

std::pair<int, int> SGVideo::stillSize() const {
  double w = 0, h = 0;
  if (!displaySize(&w, &h)) return {0, 0};
  // Rounded to the nearest pixel, so a shown width of 654.5 gives 655.
  return {static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h))};
}

void SGVideo::incrementRecordedTime(std::int64_t units, double loopSeconds) {
  // fetch_add returns the old total, so units are added back to get the new one. With loopSeconds
  // positive, the total returns to 0 once it reaches that many seconds. Example: at a scale of 600
  // with a 10 s loop, it resets at 6000 units.
  const std::int64_t now = mRecordedTime.fetch_add(units) + units;
  const std::int32_t scale = timeScale();
  if (loopSeconds > 0 && scale > 0 && static_cast<double>(now) / scale >= loopSeconds) mRecordedTime.store(0);
}

double SGVideo::recordedSeconds() {
  const std::int32_t scale = timeScale();
  // 0 while the channel has no positive time scale.
  return scale > 0 ? static_cast<double>(recordedTime()) / scale : 0.0;
}

// ---------------------------------------------------------------------------------------------
// Decoding

void SGVideo::resetForNewRun() {
  // Before the state is dropped, a plug-in decoder is asked to flush any picture it holds back. If
  // it gives one while a still is waiting, that picture becomes the still.
  if (mFullSizeVideoToolboxDecompressor && mNeedsFullSizeJPEGFrame && mStill &&
      mFullSizeVideoToolboxDecompressor->finishDelayedFrames()) {
    if (const auto [width, height] = stillSize(); width > 0 && height > 0)
      writeStill(mFullSizeVideoToolboxDecompressor->pictureOfSize(width, height));
  }
  mLastPreviewTime = 0;
  mFrameCount = 0;
  // This is the class's own scale, set by decompressData, and separate from the private scale
  // cached in SGChan.
  mTimeScale = 0;
  mMinPreviewFrameDuration = 0;
  mPreviewBounds = {};
  mDescription.clear();
  mCodecType = 0;
  mFullSizeDecoder.reset();
  mFullSizeVideoToolboxDecompressor.reset();
  mDecoderFailed = false;
  mPreviewBoundsSet = false;
  mDecodeFailures = 0;
  mLatestTime = 0;
  // -1 marks that no preview JPEG belongs to this run yet.
  mPreviewJPEGTime = -1;
  mLatestFrame = {};
  mGroup.clear();
  mGroupBytes = 0;
  mGroupUsable = false;
  mDecoderInStep = false;
}

std::int32_t SGVideo::readDescription() {
  media::VideoChannel* channel = mediaChannel();
  if (!channel) return -50;
  std::vector<std::uint8_t> description;
  // A failed read returns the channel's status and leaves the cached description empty, so the
  // next frame tries again.
  if (const media::Status s = channel->sampleDescription(description)) return s;
  mCodecType = imageDescriptionCodecType(description);
  mLongGop = media::isLongGop(mCodecType);
  mDescription = std::move(description);
  return 0;
}

bool SGVideo::usesPlugIn() const { return isPlugInCodec(mCodecType); }

void SGVideo::makeDecoders(bool wantsDecoder) {
  // When the stored description cannot be parsed, the decoder size below falls back to the source
  // resolution.
  const auto description = media::ImageDescription::fromBytes(mDescription);
  float w = 0, h = 0;
  videoResolution(&w, &h);
  double displayWidth = w, displayHeight = h;
  // displaySize leaves the values untouched on failure, so they stay at the source resolution read
  // just above.
  displaySize(&displayWidth, &displayHeight);
  setPreviewBounds({0, 0, float(displayWidth), float(displayHeight)});
  // This is set whether or not a decoder follows, so decompressData does not call this again only
  // to set bounds.
  mPreviewBoundsSet = true;
  if (!wantsDecoder) return;

  if (usesPlugIn()) {
    // Without the plug-in these frames show no preview and give no stills; nothing is logged.
    framedecoder::FrameDecoderPluginInterface* plugIn = videoToolboxDecompressorBundle();
    if (plugIn) {
      std::vector<std::uint8_t> copy = mDescription;  // the plug-in may patch its width
      mFullSizeVideoToolboxDecompressor =
          plugIn->createDecompressor(copy.data(), copy.size(), float(displayWidth), float(displayHeight));
    }
    // Any failure to get a session marks the run as failed. That stops further decoder attempts
    // and fails pending stills until resetForNewRun.
    if (!mFullSizeVideoToolboxDecompressor || !mFullSizeVideoToolboxDecompressor->hasSession()) {
      mFullSizeVideoToolboxDecompressor.reset();
      mDecoderFailed = true;
    }
    return;
  }
  media::Status error = 0;
  // Without a parsed description, the source resolution cut to integers gives the decoder size.
  mFullSizeDecoder = media::FrameDecoder::create(mCodecType, description ? description->width : int(w),
                                                 description ? description->height : int(h), 0, &error);
  if (mFullSizeDecoder && description) {
    if (const auto colours = description->colorParameters()) mFullSizeDecoder->setDescribedColourMatrix(colours->matrix);
  }
  if (!mFullSizeDecoder) {
    mDecoderFailed = true;
    platform::writeProblemToLogf("No decoder for the preview of '{}' video: {}", fourCCString(mCodecType), error);
  }
}

std::int32_t SGVideo::decompressData(const std::uint8_t* data, std::size_t size, std::int64_t time) {
  // An installed preview sink takes every frame instead; none of the run, rate or still handling
  // below happens.
  if (mPreviewSink) return mPreviewSink(data, size, time);
  // A frame earlier than the last one shown starts a new capture run.
  if (time < mLastPreviewTime || (mFrameCount > 0 && time < mLatestTime)) resetForNewRun();
  if (mTimeScale == 0) {
    ChannelComponent* channel = chanComponent();
    std::int32_t scale = 0;
    const std::int32_t err = channel ? channel->getTimeScale(&scale) : -50;
    // A missing or non-positive scale fails the frame with the channel's status, or with -50 when
    // that status was 0. The scale is asked for again on the next frame.
    if (err != 0 || scale <= 0) return err != 0 ? err : -50;
    mTimeScale = scale;
  }
  if (mDescription.empty()) {
    if (const std::int32_t err = readDescription()) return err;
  }

  // The rate limit decides only whether this frame is shown.
  bool show = true;
  if (mDesiredPreviewFrameRate != 0) {
    if (mMinPreviewFrameDuration == 0)
      mMinPreviewFrameDuration = static_cast<std::int64_t>(mTimeScale / double(mDesiredPreviewFrameRate));
    // A value of 0 in mLastPreviewTime means nothing has been shown yet this run.
    if (mLastPreviewTime > 0 && time < mLastPreviewTime + mMinPreviewFrameDuration) show = false;
  }
  if (show) mLastPreviewTime = time;

  // Pictures are made only for someone: the window at its preview rate, a still asked for, or
  // (through previewJPEGOfLatestFrame) the remote FRAME command when it asks. Otherwise the frame
  // is only kept (long-GOP codecs keep their frames since the last key frame), so an instance
  // nobody watches decodes nothing, and opens no decoder either: opening one starts its threads,
  // which held the main thread for milliseconds on the first frame of a run.
  const bool watched = mPreviewView && mPreviewView->isInWindow();
  const bool wantPreview = show && watched;
  const bool wantStill = mNeedsFullSizeJPEGFrame && mStill;
  // On the first frame of a run, this sets the preview bounds even when nobody needs pictures,
  // without opening a decoder. A decoder is opened only when a still or the window needs one.
  if (!hasDecoder() && !mDecoderFailed && (!mPreviewBoundsSet || wantStill || watched))
    makeDecoders(wantStill || watched);
  if (mDecoderFailed) {
    while (mNeedsFullSizeJPEGFrame && mStill) finishStill(false, "no decoder for '" + fourCCString(mCodecType) + "' video");
    return 0;
  }
  ++mFrameCount;
  mLatestTime = time;
  // The frame is kept before the decision to decode, so previewJPEGOfLatestFrame always has the
  // latest frame or group to work from.
  keepFrame(data, size, watched);
  if (!wantPreview && !wantStill) {
    // A long-GOP decoder kept in step for the window goes on with every frame.
    if (!(mLongGop && mDecoderInStep && watched)) {
      // Leaving step means the next decode must first replay the group from its key frame.
      mDecoderInStep = false;
      return 0;
    }
  }
  if (mLongGop && !mDecoderInStep) {
    // Brought in step with the frames of this group before the new one (none when it is a key
    // frame); without a key frame yet there is nothing to decode from.
    if (!restartAtKeyFrame(/*excludingLatest=*/true, nullptr)) return 0;
  }
  std::int32_t status = 0;
  const bool picture = decodeFrame(data, size, time, &status);
  // A failed decode puts a long-GOP decoder out of step, so the next wanted frame replays the
  // group first.
  if (mLongGop) mDecoderInStep = status == 0;
  if (status != 0 || !picture) return status;  // a long-GOP decoder holds its first frame back

  if (wantPreview) {
    const auto [width, height] = previewSize();
    const QImage image = pictureOfSize(width, height);
    if (!image.isNull()) {
      // One picture feeds both the window and the stored preview JPEG. Its time lets
      // previewJPEGOfLatestFrame skip decoding this frame again.
      mPreviewView->setImage(image);
      updateJPEGDataRepresentationWithImage(image);
      mPreviewJPEGTime = time;
    }
  }
  if (wantStill) {
    // Stills are as large as the picture is shown: anamorphic sources are widened.
    if (const auto [width, height] = stillSize(); width > 0 && height > 0)
      writeStill(pictureOfSize(width, height));
    else
      finishStill(false, "the source has no size");
  }
  return 0;
}


void SGVideo::keepFrame(const std::uint8_t* data, std::size_t size, bool watched) {
  if (!mLongGop) {
    // The window makes its own pictures; only an instance nobody watches needs the bytes.
    if (watched) {
      // While the window watches, previewJPEGOfLatestFrame returns the stored JPEG and never needs
      // these bytes.
      mLatestFrame = {};
      return;
    }
    // The frame as the channel delivered it is shared, not copied; a frame changed on its way
    // here (the DV 16:9 byte) is copied.
    const media::VideoChannel* channel = mediaChannel();
    if (channel && channel->frameBeingDelivered().data() == data && channel->frameBeingDelivered().size() == size)
      mLatestFrame = channel->frameBeingDelivered();
    else
      mLatestFrame = std::vector<std::uint8_t>(data, data + size);
    return;
  }
  // A key frame starts a new group and makes the group usable again after a drop. Frames before
  // the first key frame are not kept.
  if (media::compressedFrameOrder(mCodecType, data, size).keyFrame) {
    mGroup.clear();
    mGroupBytes = 0;
    mGroupUsable = true;
  }
  if (!mGroupUsable) return;
  if (mGroup.size() >= kMaxGroupFrames || mGroupBytes + size > kMaxGroupBytes) {
    mGroup.clear();
    mGroupBytes = 0;
    mGroupUsable = false;
    return;
  }
  mGroup.emplace_back(data, data + size);
  mGroupBytes += size;
}

bool SGVideo::restartAtKeyFrame(bool excludingLatest, bool* lastGavePicture) {
  if (lastGavePicture) *lastGavePicture = false;
  // False without a usable group, which decompressData treats as nothing to decode from yet.
  if (!mGroupUsable || mGroup.empty()) return false;
  if (mFullSizeVideoToolboxDecompressor) {
    mFullSizeVideoToolboxDecompressor->finishDelayedFrames();  // the decoder starts a new sequence
  } else if (mFullSizeDecoder) {
    mFullSizeDecoder->restart();  // the same decoder, with its buffers, starts a new sequence
  } else {
    const auto description = media::ImageDescription::fromBytes(mDescription);
    if (!description) return false;
    // When neither decoder exists, a FrameDecoder is made at the stored size with the described
    // colour matrix; this path never uses the plug-in.
    mFullSizeDecoder = media::FrameDecoder::create(mCodecType, description->width, description->height, 0);
    if (!mFullSizeDecoder) return false;
    if (const auto colours = description->colorParameters()) mFullSizeDecoder->setDescribedColourMatrix(colours->matrix);
  }
  // With excludingLatest, the newest frame is left for the caller to decode. Example: a key frame
  // plus 4 later frames replays 4 frames when excluding, and 5 otherwise.
  const std::size_t count = mGroup.size() - (excludingLatest ? 1 : 0);
  for (std::size_t i = 0; i < count; ++i) {
    std::int32_t status = 0;
    // Every replayed frame is given mLatestTime, since only the decoder's state matters here.
    const bool picture = decodeFrame(mGroup[i].data(), mGroup[i].size(), mLatestTime, &status);
    // Any failure stops the replay and reports the group as not restartable.
    if (status != 0) return false;
    if (lastGavePicture) *lastGavePicture = picture;
  }
  return true;
}

bool SGVideo::decodeFrame(const std::uint8_t* data, std::size_t size, std::int64_t time, std::int32_t* status) {
  *status = 0;
  bool decoded = false;
  bool picture = false;
  if (mFullSizeVideoToolboxDecompressor) {
    decoded = mFullSizeVideoToolboxDecompressor->decodeBlockBuffer(data, size);
    picture = decoded && mFullSizeVideoToolboxDecompressor->hasPicture();
    // The plug-in has written its own reason to the system log; the application log gets one
    // line per run.
    if (!decoded && mDecodeFailures++ == 0)
      platform::writeProblemToLogf("Preview: the frame decoder plug-in could not decode a '{}' frame at {}",
                                   fourCCString(mCodecType), time);
  } else if (mFullSizeDecoder) {
    *status = mFullSizeDecoder->decode(data, size);  // the engine logs a failure
    decoded = *status == 0;
    picture = decoded && mFullSizeDecoder->hasPicture();
  }
  // Counts every call, including failed decodes and calls made with no decoder.
  ++mDecodedFrames;
  return picture;
}

QImage SGVideo::pictureOfSize(int width, int height) {
  if (mFullSizeVideoToolboxDecompressor) return mFullSizeVideoToolboxDecompressor->pictureOfSize(width, height);
  return mFullSizeDecoder ? mFullSizeDecoder->pictureAsImage(width, height) : QImage();
}

std::vector<std::uint8_t> SGVideo::previewJPEGOfLatestFrame() {
  const bool watched = mPreviewView && mPreviewView->isInWindow();
  // The stored JPEG is returned without decoding when the window keeps it current, when no frame
  // has come this run, when it already shows the latest frame, or when decoding is known to fail.
  if (watched || mFrameCount == 0 || mPreviewJPEGTime == mLatestTime || mDecoderFailed) return lastPreviewJPEGImageData();
  if (!hasDecoder()) {
    makeDecoders(true);
    if (mDecoderFailed) return lastPreviewJPEGImageData();
  }
  const auto [width, height] = previewSize();
  QImage image;
  if (mLongGop) {
    // The whole group up to the latest frame, then the picture the decoder holds back (if it
    // holds none, the picture of the last frame given is the latest).
    bool lastGavePicture = false;
    if (restartAtKeyFrame(/*excludingLatest=*/false, &lastGavePicture)) {
      if (lastGavePicture) image = pictureOfSize(width, height);
      // The decoder is then flushed. If it gives a delayed picture, that picture replaces the one
      // from the last frame given.
      const bool delayed = mFullSizeVideoToolboxDecompressor ? mFullSizeVideoToolboxDecompressor->finishDelayedFrames()
                                                             : mFullSizeDecoder->drain();
      if (delayed) image = pictureOfSize(width, height);
    }
    // The replay leaves the decoder out of the live frame sequence, so the next live frame that
    // needs a picture replays the group again.
    mDecoderInStep = false;
  } else if (!mLatestFrame.empty()) {
    std::int32_t status = 0;
    // A frame of a codec that is not long-GOP decodes on its own, so the single kept latest frame
    // is enough.
    if (decodeFrame(mLatestFrame.data(), mLatestFrame.size(), mLatestTime, &status)) image = pictureOfSize(width, height);
  }
  if (!image.isNull()) {
    updateJPEGDataRepresentationWithImage(image);
    mPreviewJPEGTime = mLatestTime;
  }
  return lastPreviewJPEGImageData();
}

void SGVideo::updateJPEGDataRepresentationWithImage(const QImage& image) {
  std::vector<std::uint8_t> data;
  // A source without a size gives no preview JPEG at all (rather than a bare end marker).
  if (videoResolution(nullptr, nullptr)) data = media::encodeJPEG(image, kPreviewJPEGQuality);
  std::lock_guard lock(mLastPreviewJPEGImageDataLock);
  mLastPreviewJPEGImageData.swap(data);
}

std::vector<std::uint8_t> SGVideo::lastPreviewJPEGImageData() const {
  std::lock_guard lock(mLastPreviewJPEGImageDataLock);
  // A copy is returned, so the caller keeps its bytes while later frames swap in new ones.
  return mLastPreviewJPEGImageData;
}

// ---------------------------------------------------------------------------------------------
// Stills

namespace {

// Example: a 240-byte name gives a 254-byte temporary name, 1 + 240 + 4 + 1 + 8.
bool isOneFileName(const std::string& name) {
  // "<name>.jpg" and its temporary ".<name>.jpg.XXXXXXXX" must fit a file name (255 bytes).
  return !name.empty() && name != "." && name != ".." && name.size() <= 240 &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried, and a write of zero bytes counts as failure so the loop
    // cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::int32_t SGVideo::requestJPEGFrameCapture(const std::string& folder, const std::string& name, double quality,
                                              StillDone done) {
  // The name must be a single path component, and the folder must be an absolute path with no NUL
  // byte.
  if (!isOneFileName(name) || folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos)
    return kStillBadName;
  // The still folder passes the rule of every destination folder, as it is when opened.
  std::string refusal;
  const auto checked = CheckedFolder::open(folder, &refusal);
  if (!checked) {
    platform::writeProblemToLogf("No still can be written: {}", refusal);
    return kStillCannotReplace;
  }
  // A close-on-exec duplicate owned by the queued still outlives checked. Later openat and
  // renameat calls therefore work in the folder that was checked, even if its path changes.
  const int fd = ::fcntl(checked->descriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return kStillCannotReplace;
  const std::string fileName = name + ".jpg";
  struct stat st {};
  // A directory already at the target name could not be replaced by the rename, so it is refused
  // now. A symbolic link is not followed for this check.
  if (::fstatat(fd, fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return kStillCannotReplace;
  }
  // A quality that is not finite becomes 0.5; any other value is clamped to 0..1.
  PendingStill still{fd, checked->path(), fileName, std::isfinite(quality) ? std::clamp(quality, 0.0, 1.0) : 0.5,
                     std::move(done)};
  // Requests queue in order, and each is written from the next picture decoded while a still is
  // wanted.
  if (mStill) mLaterStills.push_back(std::move(still));
  else mStill = std::move(still);
  mNeedsFullSizeJPEGFrame = true;
  return 0;
}

std::string SGVideo::pathOf(const PendingStill& still) const {
  // The root folder would otherwise give "//name", so it is joined with a single slash.
  return (still.folder == "/" ? std::string() : still.folder) + "/" + still.fileName;
}

bool SGVideo::isStillPendingAtPath(const std::string& pathWithoutExtension) const {
  auto at = [&](const PendingStill& still) { return pathOf(still) == pathWithoutExtension + ".jpg"; };
  return (mStill && at(*mStill)) || std::any_of(mLaterStills.begin(), mLaterStills.end(), at);
}

std::int32_t SGVideo::captureJPEGFrameAtPath(const std::string& pathWithoutExtension, double quality, StillDone done) {
  const std::size_t slash = pathWithoutExtension.rfind('/');
  // A path without a slash has no folder and is refused; a slash at position 0 means the root
  // folder.
  if (slash == std::string::npos) return kStillBadName;
  return requestJPEGFrameCapture(slash == 0 ? "/" : pathWithoutExtension.substr(0, slash),
                                 pathWithoutExtension.substr(slash + 1), quality, std::move(done));
}

void SGVideo::cancelStillAtPath(const std::string& pathWithoutExtension, const std::string& why) {
  const std::string path = pathWithoutExtension + ".jpg";
  // The current still goes through finishStill, which also moves the queue on. A queued one is
  // removed and reported here in the same way.
  if (mStill && pathOf(*mStill) == path) return finishStill(false, why);
  for (auto it = mLaterStills.begin(); it != mLaterStills.end(); ++it) {
    if (pathOf(*it) != path) continue;
    PendingStill still = std::move(*it);
    mLaterStills.erase(it);
    ::close(still.folderFd);
    platform::writeProblemToLogf("Could not write the still \"{}\": {}", path, why);
    if (still.done) still.done(false);
    if (mStillHandler) mStillHandler(path, false);
    return;
  }
}

void SGVideo::writeStill(const QImage& picture) {
  // Every still asked for before this picture is a still of it.
  while (mStill) writeOneStill(picture);
}

void SGVideo::writeOneStill(const QImage& picture) {
  platform::writeToLog("Capturing full size frame as JPEG");
  const std::vector<std::uint8_t> bytes = picture.isNull() ? std::vector<std::uint8_t>{}
                                                           : media::encodeJPEG(picture, mStill->quality);
  if (bytes.empty()) {
    finishStill(false, "the picture could not be encoded");
    return;
  }
  // Seeded once per process and used only to name temporary files.
  static std::mt19937_64 random{std::random_device{}()};
  const int dir = mStill->folderFd;
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // Example: "clip.jpg" gives a name such as ".clip.jpg.1a2b3c4d". O_EXCL and O_NOFOLLOW refuse
    // an existing file or link, and up to 16 names are tried while the name is taken.
    temporary = fmt::format(".{}.{:08x}", mStill->fileName, static_cast<std::uint32_t>(random()));
    fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Any error other than an existing name stops the attempts at once, and that errno is
    // reported.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    finishStill(false, std::strerror(errno));
    return;
  }
  // fchmod sets 0644 whatever the umask removed. fsync puts the bytes on disk before the rename
  // makes them visible under the final name.
  bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  int error = ok ? 0 : errno;
  // A close failure counts only if nothing failed before it, so the first error is the one
  // reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  // renameat replaces any existing file at the name in one step, so readers see either the old
  // still or the whole new one.
  if (ok && ::renameat(dir, temporary.c_str(), dir, mStill->fileName.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlinkat(dir, temporary.c_str(), 0);
    finishStill(false, std::strerror(error));
    return;
  }
  finishStill(true, {});
}

void SGVideo::finishStill(bool written, const std::string& why) {
  if (!mStill) return;
  const std::string path = pathOf(*mStill);
  ::close(mStill->folderFd);
  // The callback is moved out and the queue is advanced before either callback runs, so a callback
  // that requests or cancels a still sees the next state.
  StillDone done = std::move(mStill->done);
  mStill.reset();
  if (!mLaterStills.empty()) {
    mStill = std::move(mLaterStills.front());
    mLaterStills.pop_front();
  }
  mNeedsFullSizeJPEGFrame = mStill.has_value();
  if (!written) platform::writeProblemToLogf("Could not write the still \"{}\": {}", path, why);
  if (done) done(written);
  if (mStillHandler) mStillHandler(path, written);
}

}  // namespace capture
