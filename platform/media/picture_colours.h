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

// Sets the scaler's source matrix and range for `frame` (a scaler from Y'CbCr to full-range RGB);
// nothing for pictures that are RGB already. Only a change is applied: the scaler's tables are
// made again only when the colours of the pictures change.
inline void applyPictureColours(SwsContext* scaler, const AVFrame* frame, int describedMatrix) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
  if (!scaler || !d || (d->flags & AV_PIX_FMT_FLAG_RGB)) return;
  const PictureColours c = pictureColours(frame, describedMatrix);
  int* inverse = nullptr;
  int* table = nullptr;
  int sourceRange = 0, destinationRange = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(scaler, &inverse, &sourceRange, &table, &destinationRange, &brightness, &contrast,
                               &saturation) < 0)
    return;
  const int* wanted = sws_getCoefficients(c.matrix);
  if (inverse && inverse[0] == wanted[0] && inverse[1] == wanted[1] && inverse[2] == wanted[2] &&
      inverse[3] == wanted[3] && sourceRange == int(c.fullRange))
    return;
  sws_setColorspaceDetails(scaler, wanted, int(c.fullRange), table, destinationRange, brightness, contrast, saturation);
}

}  // namespace platform::media
