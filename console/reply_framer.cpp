/*
 * Cuts the recorder's incoming bytes into whole replies: text lines ending "\n\r", property lists
 * ending at "</plist>", and JPEG images from FF D8 to an FF D9 marker. append limits the buffer by
 * the awaited kind. On overflow it clears the buffer and, for a known kind, enters a skipping
 * state. While skipping, take returns nothing until skipRest has discarded bytes up to that kind's
 * end marker. take recognises a reply's form from its first bytes, not from the awaited kind;
 * FramedReply::answers then tells whether that form suits what was asked.
 */
#include "console/reply_framer.h"

#include <algorithm>

namespace console {

namespace {

constexpr std::string_view kLineEnd = "\n\r";
constexpr std::string_view kPlistEnd = "</plist>";

// Any byte up to space, or DEL.
bool isControlOrSpace(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }

std::string trimControl(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && isControlOrSpace(text[b])) ++b;
  while (e > b && isControlOrSpace(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

bool looksLikeJpeg(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF && static_cast<unsigned char>(data[1]) == 0xD8;
}

bool endsWithJpegEnd(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[data.size() - 2]) == 0xFF &&
         static_cast<unsigned char>(data.back()) == 0xD9;
}

// An XML document (a text reply never begins so).
bool looksLikePlist(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && static_cast<unsigned char>(data[i]) <= 0x20) ++i;
  // Nine bytes after leading whitespace are enough to hold "<!DOCTYPE".
  const std::string_view rest = data.substr(i, 9);
  return rest.starts_with("<?xml") || rest.starts_with("<!DOCTYPE") || rest.starts_with("<plist");
}

// Index just past the first complete text line, or npos.
std::size_t lineEnd(std::string_view data) {
  // The terminator is line feed then carriage return, in that order.
  const std::size_t pos = data.find(kLineEnd);
  return pos == std::string_view::npos ? pos : pos + kLineEnd.size();
}

// Index just past the first "</plist>" (and the line feed after it), or npos.
std::size_t plistEnd(std::string_view data) {
  const std::size_t pos = data.find(kPlistEnd);
  if (pos == std::string_view::npos) return pos;
  std::size_t end = pos + kPlistEnd.size();
  // A line feed right after "</plist>" is taken too, so it is not left at the head of the buffer
  // for the next reply.
  if (end < data.size() && data[end] == '\n') ++end;
  return end;
}

// Index just past the first end-of-image marker at or after from, or npos.
std::size_t jpegEnd(std::string_view data, std::size_t from) {
  // from lets a caller step past the FF D8 start marker.
  for (std::size_t i = from; i + 1 < data.size(); ++i)
    if (static_cast<unsigned char>(data[i]) == 0xFF && static_cast<unsigned char>(data[i + 1]) == 0xD9) return i + 2;
  return std::string_view::npos;
}

}  // namespace

bool FramedReply::answers(ReplyKind asked) const {
  switch (asked) {
    case ReplyKind::Text: return form == Form::Text;
    // Asking for a JPEG or a property list also accepts a text reply; asking for text accepts only
    // text, and asking for nothing accepts every form.
    case ReplyKind::Jpeg: return form != Form::PropertyList;
    case ReplyKind::PropertyList: return form != Form::Jpeg;
    case ReplyKind::None: break;
  }
  return true;
}

ReplyFramer::ReplyFramer(Bounds bounds) : bounds_(bounds) { buffer_.reserve(32768); }

std::size_t ReplyFramer::boundFor(ReplyKind kind) const {
  switch (kind) {
    case ReplyKind::Jpeg: return bounds_.jpeg;
    case ReplyKind::PropertyList: return bounds_.propertyList;
    case ReplyKind::Text: return bounds_.text;
    case ReplyKind::None: break;
  }
  // The JPEG bound also serves while skipping, when append passes None.
  return bounds_.jpeg;
}

void ReplyFramer::reset() {
  buffer_.clear();
  skipping_ = ReplyKind::None;
}

ReplyFramer::Appended ReplyFramer::append(std::string_view bytes, ReplyKind awaited) {
  buffer_.append(bytes);
  const ReplyKind kind = skipping() ? ReplyKind::None : awaited;
  if (buffer_.size() <= boundFor(kind)) return Appended::Kept;
  buffer_.clear();
  // An overflow while already skipping, or while awaiting nothing, only drops the bytes; the
  // skipping state stays as it was.
  if (kind == ReplyKind::None) return Appended::Dropped;
  skipping_ = kind;
  return Appended::Skipping;
}

bool ReplyFramer::skipRest() {
  if (!skipping() || buffer_.empty()) return false;
  std::size_t end;
  if (skipping_ == ReplyKind::Jpeg)
    end = jpegEnd(buffer_, 0);
  else if (skipping_ == ReplyKind::PropertyList)
    end = plistEnd(buffer_);
  else
    end = lineEnd(buffer_);
  if (end == std::string::npos) {
    // Keep the tail only where a marker could still begin.
    if (skipping_ == ReplyKind::Jpeg && buffer_.size() > 1) buffer_.erase(0, buffer_.size() - 1);
    return false;
  }
  buffer_.erase(0, end);
  skipping_ = ReplyKind::None;
  return true;
}

std::optional<FramedReply> ReplyFramer::take(ReplyKind awaited) {
  if (skipping() || awaited == ReplyKind::None || buffer_.empty()) return std::nullopt;
  FramedReply reply;
  std::size_t used;
  // For an awaited JPEG the whole buffer is the image once it ends with FF D9, so an FF D9 inside
  // the data does not cut it short. Otherwise the first FF D9 after the start ends it.
  if (looksLikeJpeg(buffer_)) {
    if (awaited == ReplyKind::Jpeg) {
      if (!endsWithJpegEnd(buffer_)) return std::nullopt;
      used = buffer_.size();
    } else {
      used = jpegEnd(buffer_, 2);
      if (used == std::string::npos) return std::nullopt;
    }
    reply.form = FramedReply::Form::Jpeg;
    reply.bytes = buffer_.substr(0, used);
  } else if (looksLikePlist(buffer_)) {
    used = plistEnd(buffer_);
    if (used == std::string::npos) return std::nullopt;
    reply.form = FramedReply::Form::PropertyList;
    reply.bytes = buffer_.substr(0, used);
  } else {
    used = lineEnd(buffer_);
    if (used == std::string::npos) return std::nullopt;
    reply.form = FramedReply::Form::Text;
    // Trimming removes the "\n\r" and any spaces or control bytes at both ends.
    reply.text = trimControl(std::string_view(buffer_).substr(0, used));
  }
  buffer_.erase(0, used);
  return reply;
}

}  // namespace console
