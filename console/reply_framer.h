#pragma once
// The framing of a recorder's replies as the console reads them: the bytes of each read in, whole
// replies out. No socket, no clock, no Qt.
//
// What the bytes begin with decides the form of a reply:
// - FF D8, a JPEG image. For a command that awaits an image it is whole at a read after which the
//   bytes end with FF D9 (an FF D9 inside the image does not end it); for any other command it
//   ends at the first FF D9 after its start marker.
// - "<?xml", "<!DOCTYPE" or "<plist" after leading spaces, an XML property list, whole through the
//   first "</plist>" and the line feed right after it, if any.
// - anything else, a text line, whole through its LF CR; its text is trimmed of control
//   characters and spaces at both ends.
// The bytes of a reply are kept up to the bound of the kind awaited. A reply that grows past it is
// dropped, and its rest is skipped up to its own end (the end marker of the kind that was awaited).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace console {

// The kind of reply a command awaits (None: nothing is awaited).
enum class ReplyKind { None, Text, Jpeg, PropertyList };

struct FramedReply {
  enum class Form { Text, Jpeg, PropertyList };
  Form form = Form::Text;
  std::string text;   // Text: the line, trimmed
  std::string bytes;  // Jpeg and PropertyList: the whole image or document

  // Whether it answers a command awaiting asked: a text line answering an image or a property list
  // is that request's error answer; an image never answers a property list, nor the reverse.
  bool answers(ReplyKind asked) const;
};

class ReplyFramer {
 public:
  struct Bounds {
    std::size_t jpeg = 8u << 20;
    std::size_t propertyList = 1u << 20;
    std::size_t text = 64u << 10;
  };
  // What became of the bytes a read added.
  enum class Appended {
    Kept,      // they wait to be taken
    Dropped,   // the bytes kept grew past the bound while nothing was awaited (or while skipping)
    Skipping,  // the reply under way grew past the bound of its kind: its rest is skipped
  };

  ReplyFramer() : ReplyFramer(Bounds{}) {}
  explicit ReplyFramer(Bounds bounds);

  // How many bytes of a reply of that kind are kept.
  std::size_t boundFor(ReplyKind kind) const;

  // Adds the bytes of one read, for a command that awaits `awaited`.
  Appended append(std::string_view bytes, ReplyKind awaited);
  // While skipping: skips to the end of the reply that overflowed; true when it ended (the bytes
  // after it stay).
  bool skipRest();
  bool skipping() const { return skipping_ != ReplyKind::None; }
  // The next whole reply for a command that awaits `awaited`, taken out of the bytes kept; none
  // while it is incomplete, while skipping, or when nothing is awaited.
  std::optional<FramedReply> take(ReplyKind awaited);

  // A new command was written: what arrived before it answers nothing.
  void clear() { buffer_.clear(); }
  // A new connection: nothing kept, nothing skipped.
  void reset();
  std::size_t size() const { return buffer_.size(); }

 private:
  Bounds bounds_;
  std::string buffer_;
  ReplyKind skipping_ = ReplyKind::None;
};

}  // namespace console
