/*
 * Draws one level meter per channel, each with an average bar, a two-pixel peak line and an
 * optional clip lamp, and repaints only what changed. The range setters keep linear and decibel
 * bounds in step, and each calls setDirty for a full repaint. updateMeters turns each channel's
 * pair of decibel levels into pixel positions through pixelForValue and advances that channel's
 * clip counter. It then asks for a repaint of just the bars and of any lamp whose state changed.
 * barRect, lampRect and firstTrackOffset place every channel, and HorizontalMeteringView overrides
 * them to lay the bars along the width with the lamps at the right end.
 */
#include "recorder/app/audio/metering_view.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>

namespace app {
namespace {
// Bars are 9 pixels thick and start 14 pixels apart, leaving 5 pixels between neighbours; a lamp
// is 8 pixels long along the bar.
constexpr int kBarThickness = 9;
constexpr int kChannelPitch = 14;
constexpr int kLampLength = 8;
const QColor kBackground = QColor::fromRgbF(0.4f, 0.4f, 0.4f);
const QColor kFrameDark = QColor::fromRgbF(0.37f, 0.37f, 0.37f);
const QColor kFrameLight = QColor::fromRgbF(0.53f, 0.53f, 0.53f);
const QColor kPeak = QColor::fromRgbF(0.8f, 0.8f, 0.8f);
const QColor kLevel = QColor::fromRgbF(0.0f, 0.85f, 0.0f);
const QColor kBrightRed = QColor::fromRgbF(1.0f, 0.0f, 0.0f);
const QColor kDarkRed = QColor::fromRgbF(0.75f, 0.18f, 0.18f);
const QColor kLampOff = QColor::fromRgbF(0.3f, 0.3f, 0.3f);
}  // namespace

// 10^(dB/20), so -6 dB gives about 0.501 and 0 dB gives 1.0.
double gainFromDecibels(double decibels) { return std::pow(10.0, decibels * 0.05); }
// The inverse; a gain of 0 gives minus infinity, which is why the constructor's mMinDB of minus
// infinity matches the default mMinValue of 0.
double decibelsFromGain(double gain) { return 20.0 * std::log10(gain); }

MeteringView::MeteringView(QWidget* parent)
    : QWidget(parent), mMinDB(-std::numeric_limits<double>::infinity()) {
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void MeteringView::setNumChannels(int channels) {
  // A negative count is treated as no channels, so every vector below is sized from zero upwards.
  mNumChannels = std::max(0, channels);
  // Two slots per channel, average at 2c and peak at 2c+1, matching the order of the levels passed
  // to updateMeters.
  mMeterValues.assign(std::size_t(mNumChannels) * 2, 0.0);
  mOldMeterValues.assign(std::size_t(mNumChannels) * 2, 0.0);
  mClipValues.assign(std::size_t(mNumChannels), 0);
  // kClipBrightUpdates + 1 marks a channel as past its bright time, so a fresh channel starts
  // unlit even before its clip flag is looked at.
  mSinceClip.assign(std::size_t(mNumChannels), kClipBrightUpdates + 1);
  setDirty();
}

void MeteringView::setMinValue(double linear) {
  mMinValue = linear;
  // Each setter writes both forms of the bound so that pixelForValue, which works in linear
  // values, and minDB/maxDB never disagree.
  mMinDB = decibelsFromGain(linear);
  setDirty();
}
void MeteringView::setMaxValue(double linear) {
  mMaxValue = linear;
  mMaxDB = decibelsFromGain(linear);
  setDirty();
}
void MeteringView::setMinDB(double decibels) {
  mMinDB = decibels;
  mMinValue = gainFromDecibels(decibels);
  setDirty();
}
void MeteringView::setMaxDB(double decibels) {
  mMaxDB = decibels;
  mMaxValue = gainFromDecibels(decibels);
  setDirty();
}
void MeteringView::setHasClipIndicator(bool on) {
  mHasClip = on;
  setDirty();
}

double MeteringView::pixelForValue(double linear, double size) const {
  // A range of zero or less, or a non-finite value, puts the mark at 0. For example, with the
  // range 0..1 and a 120-pixel bar, a gain of 0.5 gives 60.
  const double range = mMaxValue - mMinValue;
  double pos = range > 0 && std::isfinite(linear) ? (linear - mMinValue) / range * size : 0.0;
  // The high end stops 10 pixels short with lamps (8 for the lamp plus a 2-pixel gap) or 2 short
  // without; a bar shorter than that clamps everything to 0.
  const double top = size - (mHasClip ? 10.0 : 2.0);
  return std::clamp(pos, 0.0, std::max(top, 0.0));
}

void MeteringView::updateMeters(const std::vector<float>& levels) {
  // The length along the bars, height for vertical meters and width for horizontal ones.
  const double length = meterLength();
  QRegion changed;
  for (int c = 0; c < mNumChannels; ++c) {
    bool clippedNow = false;
    for (int k = 0; k < 2; ++k) {
      const std::size_t at = std::size_t(c) * 2 + std::size_t(k);
      // A channel whose pair is missing from levels reads as minus infinity, which the gain turns
      // into 0, so a short vector silences the remaining meters.
      const float db = at < levels.size() ? levels[at] : -std::numeric_limits<float>::infinity();
      const double linear = std::isnan(db) ? 0.0 : gainFromDecibels(double(db));
      // Either value of the pair at or above 32767/32768 of the maximum counts as a clip in this
      // update.
      if (mHasClip && linear >= mMaxValue * kFullScale) clippedNow = true;
      // The previous position is kept before the new one is written.
      mOldMeterValues[at] = mMeterValues[at];
      mMeterValues[at] = pixelForValue(linear, length);
    }
    // since counts updates after a clip. For example, a clip sets it to 0; the next 8 updates
    // raise it to 8 while the lamp stays bright, and the ninth makes it 9 and turns the lamp dark.
    // It then stops at 9, so it cannot overflow.
    int& since = mSinceClip[std::size_t(c)];
    const bool wasBright = mClipValues[std::size_t(c)] && since <= kClipBrightUpdates;
    if (clippedNow) {
      mClipValues[std::size_t(c)] = 1;
      since = 0;
    } else if (since <= kClipBrightUpdates) {
      ++since;
    }
    const bool bright = mClipValues[std::size_t(c)] && since <= kClipBrightUpdates;
    changed += barRect(c);
    // Bars are always repainted, but a lamp only when it changes between bright and not bright, or
    // when it clipped again while already bright.
    if (bright != wasBright || clippedNow) changed += lampRect(c);
  }
  // Marks this repaint as meters-only; paintEvent clears the flag again.
  drawsMetersOnly = true;
  update(changed);
}

MeteringView::Lamp MeteringView::lamp(int channel) const {
  const auto c = std::size_t(channel);
  // at() throws for a channel outside the vectors, so callers must pass a channel below
  // numChannels.
  if (!mHasClip || !mClipValues.at(c)) return Lamp::Off;
  return mSinceClip.at(c) <= kClipBrightUpdates ? Lamp::Bright : Lamp::Dark;
}

void MeteringView::resetClip(int channel) {
  // Out-of-range channels, including the -1 that lampAt returns for a miss, are ignored.
  if (channel < 0 || channel >= mNumChannels) return;
  mClipValues[std::size_t(channel)] = 0;
  mSinceClip[std::size_t(channel)] = kClipBrightUpdates + 1;
}

void MeteringView::setDirty() {
  drawsMetersOnly = false;
  update();
}

// Wide enough for at least one channel even when there are none.
QSize MeteringView::sizeHint() const { return {std::max(1, mNumChannels) * kChannelPitch + 4, 120}; }

int MeteringView::firstTrackOffset() const {
  const int across = horizontal() ? height() : width();
  // Centres a span of 14n − 3 pixels across the meter. For example, a width of 60 with 2 channels
  // gives floor((60 − 25) / 2) = 17, which puts the bars at 17 and 31.
  return int(std::floor((across - (mNumChannels * kChannelPitch - 3)) / 2.0));
}

QRect MeteringView::barRect(int channel) const {
  const int x = firstTrackOffset() + channel * kChannelPitch;
  // With lamps, the bar starts below the 8-pixel lamp and a 2-pixel gap and is shortened by those
  // 10 pixels.
  return {x, mHasClip ? kLampLength + 2 : 0, kBarThickness, height() - (mHasClip ? kLampLength + 2 : 0)};
}

QRect MeteringView::lampRect(int channel) const {
  return {firstTrackOffset() + channel * kChannelPitch, 0, kBarThickness, kLampLength};
}

int MeteringView::lampAt(QPoint point) const {
  for (int c = 0; c < mNumChannels; ++c)
    if (lampRect(c).contains(point)) return c;
  return -1;
}

void MeteringView::mousePressEvent(QMouseEvent* event) {
  // A click anywhere triggers a full repaint; only a click inside a lamp clears that channel's
  // clip.
  if (mHasClip) resetClip(lampAt(event->position().toPoint()));
  setDirty();
}

void MeteringView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Every channel is redrawn in full; a partial update from updateMeters is limited by Qt to the
  // changed region.
  p.fillRect(rect(), kBackground);
  for (int c = 0; c < mNumChannels; ++c) {
    const QRect bar = barRect(c);
    p.setPen(kFrameDark);
    // A dark line along the bar's top edge (horizontal) or left edge (vertical), and a light line
    // along its opposite edge, give the frame.
    p.drawLine(bar.topLeft(), horizontal() ? bar.topRight() : bar.bottomLeft());
    p.setPen(kFrameLight);
    p.drawLine(horizontal() ? bar.bottomLeft() : bar.topRight(), bar.bottomRight());
    const double average = mMeterValues[std::size_t(c) * 2];
    const double peak = mMeterValues[std::size_t(c) * 2 + 1];
    const Lamp state = lamp(c);
    if (horizontal()) {
      p.fillRect(QRectF(bar.left(), bar.top() + 1, average, bar.height() - 2), kLevel);
      // The peak line takes the lamp's bright red while the channel is bright, so a clip shows on
      // the bar too.
      p.fillRect(QRectF(bar.left() + peak, bar.top() + 1, 2, bar.height() - 2),
                 state == Lamp::Bright ? kBrightRed : kPeak);
    } else {
      // Vertical meters grow upwards from the bar's bottom edge, so positions are subtracted from
      // bottom().
      p.fillRect(QRectF(bar.left() + 1, bar.bottom() - average, bar.width() - 2, average), kLevel);
      p.fillRect(QRectF(bar.left() + 1, bar.bottom() - peak - 1, bar.width() - 2, 2),
                 state == Lamp::Bright ? kBrightRed : kPeak);
    }
    if (mHasClip)
      p.fillRect(lampRect(c), state == Lamp::Bright ? kBrightRed : state == Lamp::Dark ? kDarkRed : kLampOff);
  }
  drawsMetersOnly = false;
}

// setNumChannels is called here so that a horizontal meter starts with one channel and its vectors
// are already sized.
HorizontalMeteringView::HorizontalMeteringView(QWidget* parent) : MeteringView(parent) { setNumChannels(1); }

QSize HorizontalMeteringView::sizeHint() const { return {160, std::max(1, mNumChannels) * kChannelPitch + 2}; }

QRect HorizontalMeteringView::barRect(int channel) const {
  const int y = firstTrackOffset() + channel * kChannelPitch;
  // Bars run from the left edge and leave 10 pixels at the right for the lamp and its gap.
  return {0, y, width() - (mHasClip ? kLampLength + 2 : 0), kBarThickness};
}

QRect HorizontalMeteringView::lampRect(int channel) const {
  // The lamp sits at the far right, in line with its bar.
  return {width() - kLampLength, firstTrackOffset() + channel * kChannelPitch, kLampLength, kBarThickness};
}

}  // namespace app
