/*
 * Wraps the engine's video capture channel: channel creation and size queries, decoding of every
 * delivered frame for a preview view and a preview JPEG, and writing one requested full-size frame
 * as a JPEG still. A process-wide frame decoder plug-in, loaded once under a mutex and read
 * through an atomic pointer, decodes the plug-in codecs; a media FrameDecoder decodes the others.
 * decompressData drives everything: it fetches the time scale and sample description lazily,
 * builds the decoders on first use, decodes, then passes the picture to the preview and, when a
 * still is pending, to writeStill. requestJPEGFrameCapture records that still and holds a folder
 * descriptor until finishStill closes it and calls the still handler.
 */
#include "recorder/capture/sg_video.h"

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
#include "platform/media/descriptions.h"
#include "platform/media/grabber.h"
#include "recorder/capture/codec_tables.h"
#include "recorder/capture/four_char_code.h"
#include "recorder/capture/media_components.h"
#include "recorder/capture/seq_grab.h"

namespace capture {

namespace media = platform::media;

// ---------------------------------------------------------------------------------------------
// The frame decoder plug-in

namespace {
std::mutex gPlugInMutex;
// Owns the loader, so the library stays loaded while gPlugIn points into it;
// unloadFrameDecoderPlugin clears the pointer before it unloads.
std::unique_ptr<QPluginLoader> gPlugInLoader;
std::atomic<framedecoder::FrameDecoderPluginInterface*> gPlugIn{nullptr};
}  // namespace

// Loads once: while gPlugIn is set, later calls return true without touching the file. A missing
// file returns false without logging. A bad folder, a wrong interface or version, or a failed
// instance is logged and returns false.
bool loadFrameDecoderPlugin(const std::string& folder) {
  std::lock_guard lock(gPlugInMutex);
  if (gPlugIn.load()) return true;
  const QString dir = QString::fromStdString(folder);
  if (dir.isEmpty() || !QDir::isAbsolutePath(dir)) {
    platform::writeProblemToLogf("Frame decoder plug-in not loaded: \"{}\" is not an absolute folder", folder);
    return false;
  }
  const QString path = QDir(dir).filePath(QString::fromLatin1(framedecoder::kPluginFileName));
  if (!QFileInfo(path).isFile()) return false;  // no plug-in: previews go without it
  auto loader = std::make_unique<QPluginLoader>(path);
  const QJsonObject meta = loader->metaData();
  // The version is read from the metadata before instance(), so a plug-in built for another
  // interface is rejected without being instantiated; a missing key reads as 0 and fails the
  // check.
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
  // This second check covers a plug-in whose metadata matches but whose object does not cast to
  // the interface or reports another version; the library is unloaded again before returning.
  if (!plugIn || plugIn->interfaceVersion() != framedecoder::kInterfaceVersion) {
    platform::writeProblemToLogf("Frame decoder plug-in \"{}\" not loaded: {}", path.toStdString(),
                                 loader->errorString().toStdString());
    loader->unload();
    return false;
  }
  // The pointer is stored only after every check has passed, so a failed load leaves gPlugIn null
  // and a later call tries again.
  gPlugInLoader = std::move(loader);
  gPlugIn.store(plugIn);
  return true;
}

void unloadFrameDecoderPlugin() {
  std::lock_guard lock(gPlugInMutex);
  // The pointer is cleared before the unload, so later lookups get null rather than a pointer into
  // the unloaded library.
  gPlugIn.store(nullptr);
  if (gPlugInLoader) gPlugInLoader->unload();
  gPlugInLoader.reset();
}

// Reads the atomic without the mutex; null when no plug-in is loaded.
framedecoder::FrameDecoderPluginInterface* videoToolboxDecompressorBundle() { return gPlugIn.load(); }

// ---------------------------------------------------------------------------------------------
// Creation and channel queries

namespace {

// The codes decoded by the plug-in.
bool isPlugInCodec(std::uint32_t codec) {
  // The codes that makeDecoders sends to the plug-in decompressor and that previewSize corrects
  // for pixel shape.
  switch (codec) {
    case fourCC("hdv1"): case fourCC("hdv2"): case fourCC("hdv3"): case fourCC("hdv4"): case fourCC("hdv5"):
    case fourCC("hdv6"): case fourCC("hdv7"): case fourCC("hdv8"): case fourCC("hdv9"): case fourCC("hdva"):
    case fourCC("xdv2"): case fourCC("xdv3"): case fourCC("xdv6"): case fourCC("xdv7"): case fourCC("xdv8"):
      return true;
    default:
      return false;
  }
}

// The DV codes; makeDecoders shows these 1024 wide when the engine forces 16:9 for DV.
bool isDVCodec(std::uint32_t codec) {
  return codec == fourCC("dv5n") || codec == fourCC("dv5p") || codec == fourCC("dvc ") || codec == fourCC("dvcp") ||
         codec == fourCC("dvpp");
}

// 135 × w / h cut to whole pixels (a tiny allowance keeps exact quotients whole).
int previewWidthFor(double width, double height) {
  if (width <= 0 || height <= 0) return 0;
  // Example: a 720 × 480 source gives 135 × 720 / 480 = 202.5, cut to 202.
  return static_cast<int>(SGVideo::kPreviewHeight * width / height + 1e-6);
}

}  // namespace

SGVideo::SGVideo(SGChanHost* grabber, ChannelComponent* channel) : SGChan(grabber, channel) {}

SGVideo::~SGVideo() {
  // A still still waiting may come from the picture a long-GOP decoder holds back.
  resetForNewRun();
  // Clears the component's back-pointer to this wrapper, which is being destroyed.
  if (ChannelComponent* c = chanComponent()) c->setRefCon(nullptr);
}

std::shared_ptr<SGVideo> SGVideo::create(SGChanHost* grabber, ChannelComponent* channel) {
  if (!grabber) return nullptr;
  if (!channel) {
    GrabberComponent* component = grabber->seqGrabComponent();
    // With no channel given, a new video channel is made through the grabber's component; a
    // nonzero status or a null channel gives nullptr.
    if (!component || component->newChannel(fourCC("vide"), &channel) != 0 || !channel) return nullptr;
  }
  std::shared_ptr<SGVideo> self(new SGVideo(grabber, channel));
  // A failed tag returns before addChannel, so a refused wrapper never enters the engine's channel
  // list.
  if (channel->setRefCon(self.get()) != 0) return nullptr;
  self->setOutputBounds(self->srcVideoBounds());
  grabber->addChannel(self);
  // The capture channel records; the wrapper keeps its own usage value.
  self->SGChan::setUsage(1);
  self->mUsage = 3;
  self->timeScale();
  return self;
}

media::VideoChannel* SGVideo::mediaChannel() const {
  // Null when the component is not a MediaChannelComponent or its channel is not a video channel;
  // callers treat null as no channel (-50 or an empty value).
  auto* component = dynamic_cast<MediaChannelComponent*>(chanComponent());
  return component ? dynamic_cast<media::VideoChannel*>(&component->channel()) : nullptr;
}

// True only for a SeqGrab host with force169ForDV set; any other host never forces 16:9.
bool SGVideo::engineForces169() const {
  const auto* engine = dynamic_cast<const SeqGrab*>(grabber());
  return engine && engine->force169ForDV();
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

// With 16:9 forced the width is 1024 whatever the source is, e.g. a 720 × 576 source reports 1024
// × 576. Either pointer may be null; callers use the result as whether the source has a size.
bool SGVideo::videoResolution(float* width, float* height) const {
  const VideoRect r = srcVideoBounds();
  float w = r.width;
  const float h = r.height;
  if (engineForces169()) w = 1024;
  if (width) *width = w;
  if (height) *height = h;
  return w > 0 && h > 0;
}

VideoRect SGVideo::outputBounds() const {
  const media::VideoChannel* channel = mediaChannel();
  if (!channel) return {};
  const media::Rect r = channel->bounds();
  return {float(r.x), float(r.y), float(r.width), float(r.height)};
}

// Gives -50 without a video channel. A zero or negative size is ignored and reports success. The
// origin is always 0,0 and fractional sizes are cut to whole pixels.
std::int32_t SGVideo::setOutputBounds(const VideoRect& bounds) {
  media::VideoChannel* channel = mediaChannel();
  if (!channel) return -50;
  if (bounds.width <= 0 || bounds.height <= 0) return 0;
  return channel->setBounds({0, 0, int(bounds.width), int(bounds.height)});
}

// The notification is posted only on a real change, so repeated makeDecoders calls with the same
// size post nothing.
void SGVideo::setPreviewBounds(const VideoRect& bounds) {
  if (bounds == mPreviewBounds) return;
  mPreviewBounds = bounds;
  platform::NotificationCenter::defaultCenter().post(kSGVideoPreviewViewBoundsChangedNotification, this);
}

// The height is always kPreviewHeight, and the width follows the source's shape. Example for a
// plug-in codec with a 1440 × 1080 source and spacing 4:3: 1440 × 4 / 3 = 1920, giving 240 × 135.
// A source without a size gives 0 × 0.
std::pair<int, int> SGVideo::previewSize() const {
  float w = 0, h = 0;
  if (!videoResolution(&w, &h)) return {0, 0};
  double width = w;
  if (isPlugInCodec(mCodecType)) {
    // HDV and XDCAM HD store a narrower raster than they show: the preview keeps the shape shown.
    const auto description = media::ImageDescription::fromBytes(mDescription);
    if (const auto aspect = description ? description->pixelAspectRatio() : std::nullopt;
        aspect && aspect->hSpacing > 0 && aspect->vSpacing > 0)
      width = width * aspect->hSpacing / aspect->vSpacing;
  }
  return {previewWidthFor(width, h), kPreviewHeight};
}

void SGVideo::incrementRecordedTime(std::int64_t units, double loopSeconds) {
  // With a positive loop length the total wraps to 0 once it reaches it. Example: scale 600 and a
  // 10 s loop reset the total at 6000 units.
  const std::int64_t now = mRecordedTime.fetch_add(units) + units;
  const std::int32_t scale = timeScale();
  if (loopSeconds > 0 && scale > 0 && static_cast<double>(now) / scale >= loopSeconds) mRecordedTime.store(0);
}

double SGVideo::recordedSeconds() {
  const std::int32_t scale = timeScale();
  // A time scale that is unknown or not positive gives 0 s instead of a division by zero.
  return scale > 0 ? static_cast<double>(recordedTime()) / scale : 0.0;
}

// ---------------------------------------------------------------------------------------------
// Decoding

void SGVideo::resetForNewRun() {
  // The flush must happen here, before the decompressor is reset below, because the picture it
  // holds back is lost with it. Only the plug-in path is flushed.
  if (mFullSizeVideoToolboxDecompressor && mNeedsFullSizeJPEGFrame && mStill &&
      mFullSizeVideoToolboxDecompressor->finishDelayedFrames()) {
    float w = 0, h = 0;
    if (videoResolution(&w, &h)) writeStill(mFullSizeVideoToolboxDecompressor->pictureOfSize(int(w), int(h)));
  }
  // Clearing the scale, description and decoders makes the next decompressData fetch them again
  // and rebuild its decoders, so a run with another codec or size starts fresh. A pending still
  // that was not written stays pending for the new run.
  mLastPreviewTime = 0;
  mFrameCount = 0;
  mTimeScale = 0;
  mMinPreviewFrameDuration = 0;
  mPreviewBounds = {};
  mDescription.clear();
  mCodecType = 0;
  mFullSizeDecoder.reset();
  mFullSizeVideoToolboxDecompressor.reset();
  mDecoderFailed = false;
  mDecodeFailures = 0;
}

// On failure nothing stored changes, so after a reset the description stays empty and
// decompressData tries again with the next frame.
std::int32_t SGVideo::readDescription() {
  media::VideoChannel* channel = mediaChannel();
  if (!channel) return -50;
  std::vector<std::uint8_t> description;
  if (const media::Status s = channel->sampleDescription(description)) return s;
  mCodecType = imageDescriptionCodecType(description);
  mDescription = std::move(description);
  return 0;
}

bool SGVideo::usesPlugIn() const { return isPlugInCodec(mCodecType); }

void SGVideo::makeDecoders() {
  const auto description = media::ImageDescription::fromBytes(mDescription);
  float w = 0, h = 0;
  // The result is not checked: w and h stay 0 for a source without a size, and they matter only
  // where the description is missing.
  videoResolution(&w, &h);
  // The shown size: the stored one with the pixel shape applied, DV at 1024 when set to 16:9.
  float displayWidth = description ? description->width : w;
  const float displayHeight = description ? description->height : h;
  if (description) {
    if (const auto aspect = description->pixelAspectRatio(); aspect && aspect->vSpacing > 0)
      displayWidth = displayWidth * float(aspect->hSpacing) / float(aspect->vSpacing);
  }
  if (engineForces169() && isDVCodec(mCodecType)) displayWidth = 1024;
  setPreviewBounds({0, 0, displayWidth, displayHeight});

  if (usesPlugIn()) {
    // Without the plug-in these frames show no preview and give no stills; nothing is logged.
    framedecoder::FrameDecoderPluginInterface* plugIn = videoToolboxDecompressorBundle();
    if (plugIn) {
      std::vector<std::uint8_t> copy = mDescription;  // the plug-in may patch its width
      mFullSizeVideoToolboxDecompressor = plugIn->createDecompressor(copy.data(), copy.size(), w, h);
    }
    // A decompressor without a session counts as a failure. mDecoderFailed then stops
    // decompressData from building decoders again until resetForNewRun clears it.
    if (!mFullSizeVideoToolboxDecompressor || !mFullSizeVideoToolboxDecompressor->hasSession()) {
      mFullSizeVideoToolboxDecompressor.reset();
      mDecoderFailed = true;
    }
    return;
  }
  media::Status error = 0;
  // Built at the stored size from the description, falling back to the source size; pictureAsImage
  // scales the picture later.
  mFullSizeDecoder = media::FrameDecoder::create(mCodecType, description ? description->width : int(w),
                                                 description ? description->height : int(h), 0, &error);
  if (!mFullSizeDecoder) {
    mDecoderFailed = true;
    platform::writeProblemToLogf("No decoder for the preview of '{}' video: {}", fourCCString(mCodecType), error);
  }
}

std::int32_t SGVideo::decompressData(const std::uint8_t* data, std::size_t size, std::int64_t time) {
  // A sink takes the frame instead of this wrapper and its status is returned; none of the
  // decoding, preview or still work below runs.
  if (mPreviewSink) return mPreviewSink(data, size, time);
  // A frame earlier than the last one shown starts a new capture run.
  if (time < mLastPreviewTime) resetForNewRun();
  if (mTimeScale == 0) {
    ChannelComponent* channel = chanComponent();
    std::int32_t scale = 0;
    const std::int32_t err = channel ? channel->getTimeScale(&scale) : -50;
    // Fetched once per run. A failed call or a scale that is not positive drops the frame with an
    // error (-50 for a bad scale), and the next frame tries again.
    if (err != 0 || scale <= 0) return err != 0 ? err : -50;
    mTimeScale = scale;
  }
  if (mDescription.empty()) {
    if (const std::int32_t err = readDescription()) return err;
  }

  // The rate limit decides only whether this frame is shown; every frame is decoded.
  bool show = true;
  if (mDesiredPreviewFrameRate != 0) {
    if (mMinPreviewFrameDuration == 0)
      mMinPreviewFrameDuration = static_cast<std::int64_t>(mTimeScale / double(mDesiredPreviewFrameRate));
    // A mLastPreviewTime of 0 means nothing has been shown this run, so the first frame always
    // shows; a frame at time 0 leaves it at 0, so the next frame shows too.
    if (mLastPreviewTime > 0 && time < mLastPreviewTime + mMinPreviewFrameDuration) show = false;
  }
  if (show) mLastPreviewTime = time;

  // Decoders are built on the first frame that gets here, once the description is known.
  if (!mFullSizeDecoder && !mFullSizeVideoToolboxDecompressor && !mDecoderFailed) makeDecoders();
  if (mDecoderFailed) {
    // With no decoder, a pending still is ended with a logged reason rather than left waiting; the
    // frame still reports 0.
    if (mNeedsFullSizeJPEGFrame && mStill) finishStill(false, "no decoder for '" + fourCCString(mCodecType) + "' video");
    return 0;
  }
  ++mFrameCount;

  bool decoded = false;
  bool picture = false;
  std::int32_t status = 0;
  if (mFullSizeVideoToolboxDecompressor) {
    decoded = mFullSizeVideoToolboxDecompressor->decodeBlockBuffer(data, size);
    picture = decoded && mFullSizeVideoToolboxDecompressor->hasPicture();
  } else {
    status = mFullSizeDecoder->decode(data, size);
    decoded = status == 0;
    picture = decoded && mFullSizeDecoder->hasPicture();
  }
  if (!decoded) {
    // The codec services' status goes to the engine, which logs it. The plug-in has written its
    // own reason to the system log; the application log gets one line per run.
    if (mFullSizeVideoToolboxDecompressor && mDecodeFailures++ == 0)
      platform::writeProblemToLogf("Preview: the frame decoder plug-in could not decode a '{}' frame at {}",
                                   fourCCString(mCodecType), time);
    // status stays 0 on the plug-in path, so only a codec-service failure reaches the engine as an
    // error.
    return status;
  }
  if (!picture) return 0;  // a long-GOP decoder holds its first frame back

  // Scales the decoded picture to the asked size with whichever decoder this run uses.
  auto pictureOfSize = [this](int width, int height) -> QImage {
    if (mFullSizeVideoToolboxDecompressor) return mFullSizeVideoToolboxDecompressor->pictureOfSize(width, height);
    return mFullSizeDecoder->pictureAsImage(width, height);
  };
  // Frames hidden by the rate limit, or arriving while the view is not in a window, skip the
  // preview but still serve a pending still below.
  if (show && mPreviewView && mPreviewView->isInWindow()) {
    const auto [width, height] = previewSize();
    const QImage image = pictureOfSize(width, height);
    if (!image.isNull()) {
      mPreviewView->setImage(image);
      updateJPEGDataRepresentationWithImage(image);
    }
  }
  // The still comes from the same decoded picture at the full source size. writeStill or
  // finishStill clears the request, so one request gives at most one file.
  if (mNeedsFullSizeJPEGFrame && mStill) {
    float w = 0, h = 0;
    if (videoResolution(&w, &h))
      writeStill(pictureOfSize(int(w), int(h)));
    else
      finishStill(false, "the source has no size");
  }
  return 0;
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
  // A copy, so the caller's bytes stay the same when the next frame swaps new ones in.
  return mLastPreviewJPEGImageData;
}

// ---------------------------------------------------------------------------------------------
// Stills

namespace {

bool isOneFileName(const std::string& name) {
  // "<name>.jpg" and its temporary ".<name>.jpg.XXXXXXXX" must fit a file name (255 bytes).
  return !name.empty() && name != "." && name != ".." && name.size() <= 240 &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Loops over partial writes and retries after EINTR; any other error, or a write of 0 bytes,
// returns false.
bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Only checks and records the request; the file is written when the next decoded picture arrives.
// The folder is held by descriptor, so the file goes into this folder even if its path changes
// meanwhile. A new request replaces a pending one, closing its folder, without calling the handler
// for it.
std::int32_t SGVideo::requestJPEGFrameCapture(const std::string& folder, const std::string& name, double quality) {
  if (!isOneFileName(name) || folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos)
    return kStillBadName;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kStillCannotReplace;
  const std::string fileName = name + ".jpg";
  struct stat st {};
  // An existing directory at the final name is refused now, because the rename at the end could
  // not replace it; an existing file or link there is replaced.
  if (::fstatat(fd, fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return kStillCannotReplace;
  }
  if (mStill) ::close(mStill->folderFd);
  // Quality is clamped to 0–1, e.g. 1.7 becomes 1.0; NaN or an infinity becomes 0.5.
  mStill = PendingStill{fd, folder, fileName, std::isfinite(quality) ? std::clamp(quality, 0.0, 1.0) : 0.5};
  mNeedsFullSizeJPEGFrame = true;
  return 0;
}

std::int32_t SGVideo::captureJPEGFrameAtPath(const std::string& pathWithoutExtension, double quality) {
  const std::size_t slash = pathWithoutExtension.rfind('/');
  // Splits at the last "/": "/stills/take1" gives folder "/stills" and name "take1", "/take1"
  // gives folder "/", and a path without "/" is refused.
  if (slash == std::string::npos) return kStillBadName;
  return requestJPEGFrameCapture(slash == 0 ? "/" : pathWithoutExtension.substr(0, slash),
                                 pathWithoutExtension.substr(slash + 1), quality);
}

// Writes a hidden temporary in the held folder, syncs it, then renames it over the final name, so
// that name shows either the old file or the complete new one.
void SGVideo::writeStill(const QImage& picture) {
  platform::writeToLog("Capturing full size frame as JPEG");
  const std::vector<std::uint8_t> bytes = picture.isNull() ? std::vector<std::uint8_t>{}
                                                           : media::encodeJPEG(picture, mStill->quality);
  if (bytes.empty()) {
    finishStill(false, "the picture could not be encoded");
    return;
  }
  // Seeded once per process. The random suffix makes a clash unlikely, and O_EXCL with up to 16
  // tries handles one, e.g. ".take1.jpg.3fa9c012".
  static std::mt19937_64 random{std::random_device{}()};
  const int dir = mStill->folderFd;
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = fmt::format(".{}.{:08x}", mStill->fileName, static_cast<std::uint32_t>(random()));
    fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Any error other than an existing name stops the tries at once; finishStill reports the errno
    // of that openat.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    finishStill(false, std::strerror(errno));
    return;
  }
  // fchmod sets 0644 whatever umask applied at creation; fsync puts the data on disk before the
  // rename makes it visible under the final name.
  bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  int error = ok ? 0 : errno;
  // A close failure is recorded only when everything before it succeeded, so the first error is
  // the one reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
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

// Closes the held folder, clears the request and reports once. With nothing pending it does
// nothing, so a second call cannot report again. The path is built only for the message and the
// handler, without "//" when the folder is "/".
void SGVideo::finishStill(bool written, const std::string& why) {
  if (!mStill) return;
  const std::string path =
      (mStill->folder == "/" ? std::string() : mStill->folder) + "/" + mStill->fileName;
  ::close(mStill->folderFd);
  mStill.reset();
  mNeedsFullSizeJPEGFrame = false;
  if (!written) platform::writeProblemToLogf("Could not write the still \"{}\": {}", path, why);
  // The handler runs after the request is cleared, so it may request the next still.
  if (mStillHandler) mStillHandler(path, written);
}

}  // namespace capture
