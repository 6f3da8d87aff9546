#pragma once
// The view the video channel shows its preview in. It counts as shown only while the main window
// watches it (has set an observer): a recorder without windows (a background instance) makes no
// preview pictures at all, and the remote FRAME command has the latest frame decoded when it
// asks. The main window is told every picture and draws it.
#include <QImage>

#include <functional>

#include "recorder/capture/engine/sg_video.h"

namespace app {

class PreviewTarget : public capture::SGVideoPreviewView {
 public:
  bool isInWindow() const override { return bool(observer_); }
  void setImage(const QImage& image) override {
    image_ = image;
    if (observer_) observer_(image_);
  }
  const QImage& image() const { return image_; }
  // Told every new picture on the main thread (the main window's preview view); empty to stop.
  void setObserver(std::function<void(const QImage&)> observer) { observer_ = std::move(observer); }

 private:
  QImage image_;
  std::function<void(const QImage&)> observer_;
};

}  // namespace app
