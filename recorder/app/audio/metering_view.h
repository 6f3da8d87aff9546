#pragma once
// Level meters of the audio settings panel: one bar per channel showing the average level (the
// bar) and the peak level (a line), in decibels over a range (minus infinity to 0 dB at first),
// with a clip lamp per channel. A lamp turns bright red when its channel reaches full scale,
// stays bright for the following kClipBrightUpdates meter updates, then dark red until it is
// clicked or the channel clips again. MeteringView draws vertical bars, HorizontalMeteringView horizontal ones.
#include <QWidget>

#include <vector>

namespace app {

// 10 to the power of dB × 0.05, and 20 × log10 of the gain.
double gainFromDecibels(double decibels);
double decibelsFromGain(double gain);

class MeteringView : public QWidget {
  Q_OBJECT
 public:
  // Meter updates a lamp stays bright after the one in which its channel clipped.
  static constexpr int kClipBrightUpdates = 8;
  // A sample at the largest positive code of 16-bit audio (or above) is full scale: finer integer
  // formats reach it too, and integer capture never goes above 0 dB.
  static constexpr double kFullScale = 32767.0 / 32768.0;
  enum class Lamp { Off, Bright, Dark };

  explicit MeteringView(QWidget* parent = nullptr);

  virtual void setNumChannels(int channels);
  int numChannels() const { return mNumChannels; }
  void setMinValue(double linear);
  void setMaxValue(double linear);
  void setMinDB(double decibels);
  void setMaxDB(double decibels);
  double minDB() const { return mMinDB; }
  double maxDB() const { return mMaxDB; }
  void setHasClipIndicator(bool on);
  bool hasClipIndicator() const { return mHasClip; }

  // Position along a meter `size` long of a linear value, clamped to the bar: 0 at the low end,
  // size - 2 (size - 10 with clip lamps) at the high end.
  double pixelForValue(double linear, double size) const;
  // Two values per channel: average level in dB, then peak level in dB. NaN counts as silence.
  virtual void updateMeters(const std::vector<float>& levels);
  // Asks for a full redraw.
  void setDirty();

  // The (average, peak) positions of a channel, as last computed.
  double averagePosition(int channel) const { return mMeterValues.at(std::size_t(channel) * 2); }
  double peakPosition(int channel) const { return mMeterValues.at(std::size_t(channel) * 2 + 1); }
  Lamp lamp(int channel) const;
  bool clipped(int channel) const { return mClipValues.at(std::size_t(channel)) != 0; }
  // Clears the channel's clip flag, as a click on its lamp does.
  void resetClip(int channel);

  QSize sizeHint() const override;

 protected:
  // The meter's length along its bars.
  virtual double meterLength() const { return height(); }
  virtual bool horizontal() const { return false; }
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  // The lamp of the channel at a point, or -1.
  int lampAt(QPoint point) const;
  virtual QRect barRect(int channel) const;
  virtual QRect lampRect(int channel) const;
  int firstTrackOffset() const;

  int mNumChannels = 0;
  double mMinDB, mMaxDB = 0.0;
  double mMinValue = 0.0, mMaxValue = 1.0;
  std::vector<double> mMeterValues, mOldMeterValues;
  std::vector<char> mClipValues;
  // Meter updates since each channel last clipped (bright up to kClipBrightUpdates).
  std::vector<int> mSinceClip;
  bool drawsMetersOnly = false;
  bool mHasClip = false;
};

class HorizontalMeteringView : public MeteringView {
  Q_OBJECT
 public:
  explicit HorizontalMeteringView(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  double meterLength() const override { return width(); }
  bool horizontal() const override { return true; }
  QRect barRect(int channel) const override;
  QRect lampRect(int channel) const override;
};

}  // namespace app
