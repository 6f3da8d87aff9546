#pragma once
// The colour matrix and range with which a decoded Y'CbCr picture is turned into RGB: what the
// stream states, else what its sample description states ('colr' of type 'nclc'), else BT.709 for
// high definition and BT.601 for standard definition. Header-only, on FFmpeg alone, so that the
// frame decoder plug-in (which links nothing of ours) converts as the recorder does.
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace platform::media {

// Matrix codes are those of 'nclc' and of FFmpeg's AVColorSpace alike (ISO/IEC 23001-8):
// 1 BT.709, 5 and 6 BT.601, 7 SMPTE 240M, 9 BT.2020; 0 when nothing is described.
struct PictureColours {
  int matrix = AVCOL_SPC_BT709;
  bool fullRange = false;
};

// High definition: more lines than the tallest standard-definition raster (625-line IMX, 608).
inline bool isHighDefinition(int lines) { return lines > 608; }

inline bool isKnownMatrix(int matrix) {
  return matrix == AVCOL_SPC_BT709 || matrix == AVCOL_SPC_FCC || matrix == AVCOL_SPC_BT470BG ||
         matrix == AVCOL_SPC_SMPTE170M || matrix == AVCOL_SPC_SMPTE240M || matrix == AVCOL_SPC_BT2020_NCL ||
         matrix == AVCOL_SPC_BT2020_CL;
}

inline PictureColours pictureColours(const AVFrame* frame, int describedMatrix) {
  PictureColours c;
  if (isKnownMatrix(frame->colorspace))
    c.matrix = frame->colorspace;
  else if (isKnownMatrix(describedMatrix))
    c.matrix = describedMatrix;
  else
    c.matrix = isHighDefinition(frame->height) ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
  const AVPixelFormat format = AVPixelFormat(frame->format);
  c.fullRange = frame->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ||
                format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
  return c;
}

// Sets a scaler's source matrix and range (`source` not null) or its destination matrix and range
// (`destination` not null), keeping its other details. Only a change is applied: the scaler's
// tables are made again only when the colours change.
inline void setScalerColours(SwsContext* scaler, const int* source, int sourceRange, const int* destination,
                             int destinationRange) {
  int* currentSource = nullptr;
  int* currentDestination = nullptr;
  int currentSourceRange = 0, currentDestinationRange = 0, brightness = 0, contrast = 0, saturation = 0;
  if (!scaler || sws_getColorspaceDetails(scaler, &currentSource, &currentSourceRange, &currentDestination,
                                          &currentDestinationRange, &brightness, &contrast, &saturation) < 0)
    return;
  const auto same = [](const int* a, const int* b) {
    return a && b && a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
  };
  if (!source) {
    source = currentSource;
    sourceRange = currentSourceRange;
  }
  if (!destination) {
    destination = currentDestination;
    destinationRange = currentDestinationRange;
  }
  if (same(source, currentSource) && sourceRange == currentSourceRange && same(destination, currentDestination) &&
      destinationRange == currentDestinationRange)
    return;
  sws_setColorspaceDetails(scaler, source, sourceRange, destination, destinationRange, brightness, contrast, saturation);
}

// Sets the scaler's source matrix and range for `frame` (a scaler from Y'CbCr to full-range RGB);
// nothing for pictures that are RGB already.
inline void applyPictureColours(SwsContext* scaler, const AVFrame* frame, int describedMatrix) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
  if (!d || (d->flags & AV_PIX_FMT_FLAG_RGB)) return;
  const PictureColours c = pictureColours(frame, describedMatrix);
  setScalerColours(scaler, sws_getCoefficients(c.matrix), int(c.fullRange), nullptr, 0);
}

}  // namespace platform::media
