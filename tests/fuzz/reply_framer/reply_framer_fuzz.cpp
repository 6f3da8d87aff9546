// The console's framing of a recorder's replies. Never a fault; the framer gives the same replies,
// drops and skips, in the same order, as the independent reading below of the same reads.
//
// The reference reads the recorder's reply forms as documented, by position in what arrived since
// the command was written, after each read:
// - starting with FF D8, an image: awaited as one, it is whole when what arrived ends with FF D9
//   and is all of it; else it runs to the first FF D9 after the two start bytes;
// - starting, after spaces and control bytes, with "<?xml", "<!DOCTYPE" or "<plist", a property
//   list through "</plist>" and one line feed right after it;
// - else one text line through LF CR, read without the spaces and control characters (bytes up to
//   0x20, and 0x7F) at either end.
// What arrived is kept up to the bound of the kind awaited (of an image while nothing is awaited or
// a reply is skipped); past it, it is dropped, and when a reply was awaited its rest is skipped:
// up to the first FF D9 (of what arrives after the overflow), "</plist>" (and its line feed) or
// LF CR, by the kind awaited.
//
// Input: the first byte's low two bits pick the kind every command awaits (none, text, image,
// property list); bit 2 keeps the command waiting after a reply (as a refused login does: the next
// reply is taken from the bytes left), else a new command is written after each reply and after a
// skip; bit 3 uses small bounds (32, 48 and 64 bytes) so that overflows are reached. The rest is
// the recorder's bytes: FF FF is the byte FF, a lone FF ends a read.
#include "console/reply_framer.h"
#include "fuzz_support.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

using console::ReplyFramer;
using console::ReplyKind;

// One thing the framing did, in order.
struct Event {
  enum Type { Text, Jpeg, Plist, Dropped, Skipping, SkipEnded } type;
  std::string content;
  bool operator==(const Event&) const = default;
};

std::vector<std::string> readsOf(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> reads(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0xFF) {
      reads.back().push_back(static_cast<char>(data[i]));
    } else if (i + 1 < size && data[i + 1] == 0xFF) {
      reads.back().push_back('\xFF');
      ++i;
    } else {
      reads.emplace_back();
    }
  }
  return reads;
}

struct Setup {
  ReplyKind awaited;
  bool keepWaiting;
  ReplyFramer::Bounds bounds;
};

std::size_t referenceBound(const Setup& s, ReplyKind kind) {
  if (kind == ReplyKind::Text) return s.bounds.text;
  if (kind == ReplyKind::PropertyList) return s.bounds.propertyList;
  return s.bounds.jpeg;
}

bool byteAt(const std::string& s, std::size_t i, unsigned char value) {
  return i < s.size() && static_cast<unsigned char>(s[i]) == value;
}

// Index of the first FF D9 at or after from, or npos.
std::size_t findImageEnd(const std::string& s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (byteAt(s, i, 0xFF) && byteAt(s, i + 1, 0xD9)) return i;
  return std::string::npos;
}

bool blank(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }

std::vector<Event> reference(const Setup& s, const std::vector<std::string>& reads) {
  std::vector<Event> out;
  std::string pending;
  ReplyKind skipping = ReplyKind::None;
  for (const std::string& read : reads) {
    pending += read;
    const ReplyKind bounded = skipping != ReplyKind::None ? ReplyKind::None : s.awaited;
    if (pending.size() > referenceBound(s, bounded)) {
      pending.clear();
      if (bounded == ReplyKind::None) {
        out.push_back({Event::Dropped, {}});
      } else {
        out.push_back({Event::Skipping, {}});
        skipping = bounded;
      }
      continue;
    }
    for (;;) {
      if (skipping != ReplyKind::None) {
        std::size_t end = std::string::npos;
        if (skipping == ReplyKind::Jpeg) {
          const std::size_t at = findImageEnd(pending, 0);
          if (at != std::string::npos) end = at + 2;
        } else if (skipping == ReplyKind::PropertyList) {
          const std::size_t at = pending.find("</plist>");
          if (at != std::string::npos) end = at + 8 + (byteAt(pending, at + 8, '\n') ? 1 : 0);
        } else {
          const std::size_t at = pending.find("\n\r");
          if (at != std::string::npos) end = at + 2;
        }
        if (end == std::string::npos) {
          if (skipping == ReplyKind::Jpeg && pending.size() > 1) pending = pending.substr(pending.size() - 1);
          break;
        }
        out.push_back({Event::SkipEnded, {}});
        skipping = ReplyKind::None;
        pending.clear();  // the next command
        break;
      }
      if (s.awaited == ReplyKind::None || pending.empty()) break;
      Event reply{Event::Text, {}};
      std::size_t used = std::string::npos;
      if (byteAt(pending, 0, 0xFF) && byteAt(pending, 1, 0xD8)) {
        reply.type = Event::Jpeg;
        if (s.awaited == ReplyKind::Jpeg) {
          if (byteAt(pending, pending.size() - 2, 0xFF) && byteAt(pending, pending.size() - 1, 0xD9)) used = pending.size();
        } else {
          const std::size_t at = findImageEnd(pending, 2);
          if (at != std::string::npos) used = at + 2;
        }
      } else {
        std::size_t first = 0;
        while (first < pending.size() && static_cast<unsigned char>(pending[first]) <= 0x20) ++first;
        const std::string head = pending.substr(first, 9);
        if (head.rfind("<?xml", 0) == 0 || head.rfind("<!DOCTYPE", 0) == 0 || head.rfind("<plist", 0) == 0) {
          reply.type = Event::Plist;
          const std::size_t at = pending.find("</plist>");
          if (at != std::string::npos) used = at + 8 + (byteAt(pending, at + 8, '\n') ? 1 : 0);
        } else {
          const std::size_t at = pending.find("\n\r");
          if (at != std::string::npos) used = at + 2;
        }
      }
      if (used == std::string::npos) break;
      if (reply.type == Event::Text) {
        std::size_t b = 0, e = used;
        while (b < e && blank(pending[b])) ++b;
        while (e > b && blank(pending[e - 1])) --e;
        reply.content = pending.substr(b, e - b);
      } else {
        reply.content = pending.substr(0, used);
      }
      out.push_back(reply);
      if (!s.keepWaiting) {
        pending.clear();  // the next command
        break;
      }
      pending.erase(0, used);
    }
  }
  return out;
}

std::vector<Event> framed(const Setup& s, const std::vector<std::string>& reads) {
  std::vector<Event> out;
  ReplyFramer framer(s.bounds);
  for (const std::string& read : reads) {
    const std::size_t before = framer.size();
    const auto appended = framer.append(read, s.awaited);
    if (appended == ReplyFramer::Appended::Dropped) {
      out.push_back({Event::Dropped, {}});
      continue;
    }
    if (appended == ReplyFramer::Appended::Skipping) {
      out.push_back({Event::Skipping, {}});
      continue;
    }
    fuzzsupport::check(framer.size() == before + read.size(), "a kept read is kept whole");
    for (;;) {
      if (framer.skipping()) {
        if (!framer.skipRest()) break;
        fuzzsupport::check(!framer.skipping(), "a skip that ended is over");
        out.push_back({Event::SkipEnded, {}});
        framer.clear();
        break;
      }
      auto reply = framer.take(s.awaited);
      if (!reply) break;
      using Form = console::FramedReply::Form;
      if (reply->form == Form::Text) {
        fuzzsupport::check(reply->bytes.empty(), "a text reply carries no bytes");
        out.push_back({Event::Text, reply->text});
      } else {
        fuzzsupport::check(reply->text.empty(), "an image or a property list carries no text");
        out.push_back({reply->form == Form::Jpeg ? Event::Jpeg : Event::Plist, reply->bytes});
      }
      if (!s.keepWaiting) {
        framer.clear();
        break;
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr ReplyKind kKinds[] = {ReplyKind::None, ReplyKind::Text, ReplyKind::Jpeg, ReplyKind::PropertyList};
  Setup setup{kKinds[data[0] & 3], (data[0] & 4) != 0, {}};
  if (data[0] & 8) setup.bounds = {64, 48, 32};
  const auto reads = readsOf(data + 1, size - 1);
  fuzzsupport::check(framed(setup, reads) == reference(setup, reads),
                     "the framer gives the replies of the reads, in order, as the reference reads them");
  return 0;
}
