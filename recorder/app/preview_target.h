#pragma once
// The view the video channel shows its preview in. It counts as shown whether or not a window is
// up, so a recorder without windows (a background instance) makes previews and keeps the latest
// preview JPEG for the remote FRAME command just like one with its main window open. The main
// window, when there is one, is told every picture and draws it.
#include <QImage>

#include <functional>

#include "recorder/capture/sg_video.h"

namespace app {

class PreviewTarget : public capture::SGVideoPreviewView {
 public:
  bool isInWindow() const override { return true; }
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
