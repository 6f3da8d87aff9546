#include "platform/foundation/plist_xml.h"

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/numbers.h"
#include "platform/foundation/xml.h"
#include "platform/foundation/xml_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace platform {
namespace {

constexpr std::size_t kMaxPlistFileBytes = 256u * 1024u * 1024u;

constexpr char kHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// ---- calendar arithmetic (proleptic Gregorian, days since 1970-01-01)

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// ---- numbers

std::optional<PlistValue> parseIntegerText(std::string_view text) {
  std::string_view s = trimXmlSpace(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto result = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (result.ec != std::errc() || result.ptr != s.data() + s.size()) return std::nullopt;
  if (!negative) return PlistValue(static_cast<unsigned long long>(magnitude));
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (magnitude > limit) return std::nullopt;
  if (magnitude == limit) return PlistValue(static_cast<long long>(std::numeric_limits<std::int64_t>::min()));
  return PlistValue(-static_cast<long long>(magnitude));
}

std::optional<double> parseRealText(std::string_view text) {
  std::string_view s = trimXmlSpace(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double value = 0.0;
  const auto result = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (result.ptr != s.data() + s.size()) return std::nullopt;
  if (result.ec == std::errc::result_out_of_range) {
    // Like strtod: too large gives infinity, too small gives zero.
    const auto e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (result.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string realText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "+infinity" : "-infinity";
  return formatDouble(value);
}

// ---- reading

// A property list from the reader's events: a stack of the elements open, containers holding
// what has been read of them.
class Reader : public XmlReader::Handler {
 public:
  std::optional<PlistValue> parse(std::string_view bytes) {
    if (!reader_.read(bytes, *this)) {
      error_ = reader_.error();
      return std::nullopt;
    }
    if (!result_) error_ = "line 1: no property list";
    return std::move(result_);
  }

  // The items of the outermost array go to item as each is read, instead of into the array.
  bool parseArrayItems(const XmlReader::Source& source, const PlistItemSink& item) {
    itemSink_ = &item;
    const bool read = reader_.read(source, *this);
    itemSink_ = nullptr;
    if (!read) {
      error_ = reader_.error();
      return false;
    }
    if (!result_ || !result_->array()) {
      error_ = "it does not hold a list";
      return false;
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  enum class Kind { Plist, Dict, Array, Key, String, Integer, Real, True, False, Date, Data };
  struct Frame {
    Kind kind;
    PlistValue value;                // a container: what it holds so far
    std::string text;                // a key or a simple value: its text
    std::optional<std::string> key;  // a dictionary: the key waiting for its value
    bool full = false;               // <plist>: its value has been read
  };

  void refuse(const std::string& why) { reader_.refuse(why); }

  void startElement(std::string_view name, const XmlAttributeViews&) override {
    if (readingPassedOver()) return startPassedOver(name);
    if (stack_.empty()) {
      if (name == "plist") stack_.push_back(Frame{Kind::Plist, {}, {}, {}, false});
      else beginValue(name);
      return;
    }
    Frame& top = stack_.back();
    switch (top.kind) {
      case Kind::Plist:
        if (top.full) return refuse("more than one value in <plist>");
        return beginValue(name);
      case Kind::Dict:
        if (top.key) return beginValue(name);
        if (name != "key") return refuse("value without a key in <dict>");
        stack_.push_back(Frame{Kind::Key, {}, {}, {}, false});
        return;
      case Kind::Array:
        if (name == "key") return refuse("<key> inside <array>");
        return beginValue(name);
      default:
        return refuse("Expected character data.");
    }
  }

  // The kind of a value's element, or none after refusing the document (an element the format
  // does not have, or containers nested too deep).
  std::optional<Kind> valueKind(std::string_view name) {
    static constexpr std::pair<std::string_view, Kind> kKinds[] = {
        {"dict", Kind::Dict},       {"array", Kind::Array}, {"string", Kind::String}, {"integer", Kind::Integer},
        {"real", Kind::Real},       {"true", Kind::True},   {"false", Kind::False},   {"date", Kind::Date},
        {"data", Kind::Data}};
    const auto* found = std::find_if(std::begin(kKinds), std::end(kKinds), [name](const auto& k) { return k.first == name; });
    if (found == std::end(kKinds)) {
      refuse("unknown element <" + std::string(name) + ">");
      return std::nullopt;
    }
    if ((found->second == Kind::Dict || found->second == Kind::Array) && ++containers_ > kPlistMaxDepth) {
      refuse(fmt::format("containers nested deeper than {}", kPlistMaxDepth));
      return std::nullopt;
    }
    return found->second;
  }

  void beginValue(std::string_view name) {
    const auto kind = valueKind(name);
    if (!kind) return;
    Frame frame{*kind, {}, {}, {}, false};
    if (frame.kind == Kind::Dict || frame.kind == Kind::Array) {
      // A container of a value not kept holds nothing.
      if (!(selective_ && skipping_))
        frame.value = frame.kind == Kind::Dict ? PlistValue(PlistDictionary()) : PlistValue(PlistArray());
    }
    stack_.push_back(std::move(frame));
  }

  void characters(std::string_view text) override {
    if (!passedOver_.empty()) return passedOverCharacters(text);
    if (stack_.empty()) return;
    Frame& top = stack_.back();
    if (top.kind == Kind::Plist || top.kind == Kind::Dict || top.kind == Kind::Array) {
      if (!trimXmlSpace(text).empty()) refuse("unexpected text between elements");
      return;
    }
    // The text of a string or key of a value not kept is not needed (it has nothing to check); the
    // keys of the outermost dictionary are.
    if (selective_ && skipping_ && (top.kind == Kind::String || top.kind == Kind::Key) &&
        !(top.kind == Kind::Key && stack_.size() == outermost() + 2))
      return;
    top.text += text;
  }

  void endElement(std::string_view) override {
    if (!passedOver_.empty()) return endPassedOver();
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    switch (frame.kind) {
      case Kind::Plist:
        if (!frame.full) refuse("empty property list");
        return;
      case Kind::Key:
        stack_.back().key = std::move(frame.text);
        if (selective_ && stack_.size() == outermost() + 1) beginEntry(*stack_.back().key);
        return;
      case Kind::Dict:
        if (frame.key) return refuse("key \"" + *frame.key + "\" without a value");
        [[fallthrough]];
      case Kind::Array:
        --containers_;
        return deliver(std::move(frame.value));
      default:
        if (auto value = simpleValue(frame.kind, frame.text)) deliver(std::move(*value));
        return;
    }
  }

  // The value of a simple element from its text, or nullopt after refusing the document.
  std::optional<PlistValue> simpleValue(Kind kind, std::string& text) {
    switch (kind) {
      case Kind::String:
        return PlistValue(std::move(text));
      case Kind::Integer:
        if (auto v = parseIntegerText(text)) return v;
        refuse("bad integer \"" + text + "\"");
        return std::nullopt;
      case Kind::Real:
        if (auto v = parseRealText(text)) return PlistValue(*v);
        refuse("bad real \"" + text + "\"");
        return std::nullopt;
      case Kind::True:
      case Kind::False:
        if (trimXmlSpace(text).empty()) return PlistValue(kind == Kind::True);
        refuse("text inside a boolean");
        return std::nullopt;
      case Kind::Date:
        if (auto d = parsePlistDate(trimXmlSpace(text))) return PlistValue(*d);
        refuse("bad date \"" + text + "\"");
        return std::nullopt;
      default:
        if (auto bytes = base64Decode(text)) return PlistValue(PlistData{std::move(*bytes)});
        refuse("bad Base64 data");
        return std::nullopt;
    }
  }

  // A finished value goes into what holds it: the container open, <plist>, or the result.
  void deliver(PlistValue value) {
    if (stack_.empty()) {
      result_ = std::move(value);
      return;
    }
    Frame& parent = stack_.back();
    if (selective_ && !keepInSelectiveReading(parent, value)) return;
    if (parent.kind == Kind::Plist) {
      result_ = std::move(value);
      parent.full = true;
    } else if (parent.kind == Kind::Dict) {
      parent.value.dictionary()->set(std::move(*parent.key), std::move(value));
      parent.key.reset();
    } else if (itemSink_ && &parent == &stack_[outermost()]) {
      (*itemSink_)(std::move(value));
    } else {
      parent.value.array()->push_back(std::move(value));
    }
  }

  // The outermost container's frame (under <plist>, when there is one).
  std::size_t outermost() const { return stack_.front().kind == Kind::Plist ? 1 : 0; }

  // A selective reading (parseDictionarySelectively): whether value, finished inside parent, is
  // kept. The value of an entry of the outermost dictionary that is not built, or stopped being
  // built, is put in its place as a null value and its key noted; what such a value holds is
  // dropped as it is read.
  bool keepInSelectiveReading(Frame& parent, PlistValue& value) {
    const std::size_t root = stack_.empty() ? 0 : outermost();
    if (stack_.size() <= root || stack_[root].kind != Kind::Dict) return true;  // not in a dictionary
    if (&parent == &stack_[root]) {
      if (skipping_) {
        selective_->skipped.push_back(*parent.key);
        value = PlistValue();
      }
      return true;
    }
    if (skipping_) return drop(parent);
    built_ += sizeof(PlistValue) + (value.string() ? value.string()->size() : 0) +
              (value.data() ? value.data()->bytes.size() : 0);
    if (built_ <= selective_->inlineBytes) return true;
    // Too large to keep: what was built of it goes now.
    skipping_ = true;
    if (stack_.size() > root + 1) stack_[root + 1].value = PlistValue();
    return drop(parent);
  }

  // A value not kept: its dictionary's key is spent all the same.
  bool drop(Frame& parent) {
    if (parent.kind == Kind::Dict) parent.key.reset();
    return false;
  }

  // ---- what a selective reading passes over
  // The elements inside a value not built are checked as the whole reading checks them, but with
  // nothing made of them: a small stack of their kinds, and the text only of the values whose text
  // has a form to check (numbers, dates, data, booleans). Most of a large settings file is such
  // elements, read before the program may start.
  struct PassedOver {
    Kind kind;
    bool keyWaiting = false;  // a dictionary: a key read, its value not yet
  };

  // Whether the element starting now is passed over: inside the value of an entry not built (the
  // entry's own element has a frame, as the entries built have).
  bool readingPassedOver() const {
    return !passedOver_.empty() || (selective_ && skipping_ && !stack_.empty() && stack_.size() >= outermost() + 2);
  }

  // The kind of what holds the element being read, and whether a key waits for its value there.
  std::pair<Kind, bool> passedOverParent() const {
    if (!passedOver_.empty()) return {passedOver_.back().kind, passedOver_.back().keyWaiting};
    return {stack_.back().kind, stack_.back().key.has_value()};
  }

  // What holds the element just ended has a key waiting (a <key> ended) or not (a value ended).
  void setKeyWaitingInParent(bool waiting) {
    if (!passedOver_.empty()) {
      passedOver_.back().keyWaiting = waiting;
    } else if (stack_.back().kind == Kind::Dict) {
      if (waiting) stack_.back().key.emplace();
      else stack_.back().key.reset();
    }
  }

  void startPassedOver(std::string_view name) {
    const auto [parent, keyWaiting] = passedOverParent();
    if (parent == Kind::Dict && !keyWaiting) {
      if (name != "key") return refuse("value without a key in <dict>");
      passedOver_.push_back({Kind::Key});
      return;
    }
    if (parent == Kind::Array && name == "key") return refuse("<key> inside <array>");
    if (parent != Kind::Dict && parent != Kind::Array) return refuse("Expected character data.");
    const auto kind = valueKind(name);
    if (!kind) return;
    passedOverText_.clear();
    passedOver_.push_back({*kind});
  }

  void passedOverCharacters(std::string_view text) {
    switch (passedOver_.back().kind) {
      case Kind::Dict:
      case Kind::Array:
        if (!trimXmlSpace(text).empty()) refuse("unexpected text between elements");
        return;
      case Kind::Key:
      case Kind::String:
        return;  // any text is a string
      default:
        passedOverText_ += text;
    }
  }

  void endPassedOver() {
    const PassedOver ended = passedOver_.back();
    passedOver_.pop_back();
    switch (ended.kind) {
      case Kind::Key:
        return setKeyWaitingInParent(true);
      case Kind::Dict:
        if (ended.keyWaiting) return refuse("a key without a value");
        [[fallthrough]];
      case Kind::Array:
        --containers_;
        break;
      case Kind::String:
        break;
      default:
        if (!simpleValue(ended.kind, passedOverText_)) return;
    }
    setKeyWaitingInParent(false);
  }

  // An entry of the outermost dictionary begins (its key read): built or not.
  void beginEntry(const std::string& key) {
    skipping_ = !selective_->build(key);
    built_ = 0;
  }

 public:
  struct Selection {
    const std::function<bool(std::string_view key)>& build;
    std::size_t inlineBytes;
    std::vector<std::string> skipped;
  };

  std::optional<PlistValue> parseDictionarySelectively(const XmlReader::Source& source, Selection& selection) {
    selective_ = &selection;
    const bool read = reader_.read(source, *this);
    selective_ = nullptr;
    if (!read) {
      error_ = reader_.error();
      return std::nullopt;
    }
    if (!result_ || !result_->dictionary()) {
      error_ = "it does not hold a dictionary";
      return std::nullopt;
    }
    return std::move(result_);
  }

 private:
  Selection* selective_ = nullptr;
  std::vector<PassedOver> passedOver_;
  std::string passedOverText_;
  bool skipping_ = false;    // the entry being read is not built
  std::size_t built_ = 0;    // about how many bytes of memory the entry being read takes so far

  XmlReader reader_{kPlistMaxDepth + 1};  // <plist> and the containers in it
  std::vector<Frame> stack_;
  int containers_ = 0;
  std::optional<PlistValue> result_;
  std::string error_;
  const PlistItemSink* itemSink_ = nullptr;
};

// ---- writing

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level), '\t'); }

void writeData(std::string& out, const PlistData& data, int level) {
  out += "<data>\n";
  // Lines as the platform writes them: at most 76 columns counting a tab as 8, never under 16.
  const int lineLength = std::max(16, 76 - 8 * level);
  const std::size_t chunk = static_cast<std::size_t>(lineLength / 4) * 3;
  for (std::size_t i = 0; i < data.bytes.size(); i += chunk) {
    indent(out, level);
    out += base64Encode(data.bytes.data() + i, std::min(chunk, data.bytes.size() - i));
    out += '\n';
  }
  indent(out, level);
  out += "</data>\n";
}

void writeValue(std::string& out, const PlistValue& v, int level) {
  indent(out, level);
  switch (v.type()) {
    case PlistValue::Type::Null:
      out += "<string></string>\n";
      break;
    case PlistValue::Type::String:
      out += "<string>";
      appendXmlEscaped(out, *v.string());
      out += "</string>\n";
      break;
    case PlistValue::Type::Integer:
      out += "<integer>";
      out += v.isUnsignedInteger() ? std::to_string(*v.unsignedInteger()) : std::to_string(*v.integer());
      out += "</integer>\n";
      break;
    case PlistValue::Type::Real:
      out += "<real>";
      out += realText(*v.real());
      out += "</real>\n";
      break;
    case PlistValue::Type::Boolean:
      out += *v.boolean() ? "<true/>\n" : "<false/>\n";
      break;
    case PlistValue::Type::Date:
      out += "<date>";
      out += formatPlistDate(*v.date());
      out += "</date>\n";
      break;
    case PlistValue::Type::Data:
      writeData(out, *v.data(), level);
      break;
    case PlistValue::Type::Array: {
      const PlistArray& a = *v.array();
      if (a.empty()) {
        out += "<array/>\n";
        break;
      }
      out += "<array>\n";
      for (const auto& item : a) writeValue(out, item, level + 1);
      indent(out, level);
      out += "</array>\n";
      break;
    }
    case PlistValue::Type::Dictionary: {
      const PlistDictionary& d = *v.dictionary();
      if (d.empty()) {
        out += "<dict/>\n";
        break;
      }
      out += "<dict>\n";
      for (const auto& [key, item] : d) {
        indent(out, level + 1);
        out += "<key>";
        appendXmlEscaped(out, key);
        out += "</key>\n";
        writeValue(out, item, level + 1);
      }
      indent(out, level);
      out += "</dict>\n";
      break;
    }
  }
}

}  // namespace

std::optional<PlistValue> parsePlist(std::string_view bytes, std::string* error) {
  if (bytes.substr(0, 8) == "bplist00") {
    if (error) *error = "binary property lists are not supported";
    return std::nullopt;
  }
  Reader reader;
  auto value = reader.parse(bytes);
  if (!value && error) *error = reader.error();
  return value;
}

std::string writePlist(const PlistValue& value) {
  std::string out = kHeader;
  writeValue(out, value, 0);
  out += "</plist>\n";
  return out;
}

std::optional<PlistValue> readPlistFile(const std::string& path, std::string* error) {
  auto bytes = readFileBounded(path, kMaxPlistFileBytes, error);
  if (!bytes) return std::nullopt;
  std::string reason;
  auto value = parsePlist(*bytes, &reason);
  if (!value && error) *error = path + ": " + reason;
  return value;
}

bool readPlistArrayItems(const XmlReader::Source& source, const PlistItemSink& item, std::string* error) {
  Reader reader;
  if (reader.parseArrayItems(source, item)) return true;
  if (error) *error = reader.error();
  return false;
}

std::optional<PlistDictionary> readPlistDictionarySelectively(const XmlReader::Source& source,
                                                              const std::function<bool(std::string_view)>& build,
                                                              std::size_t inlineBytes,
                                                              std::vector<std::string>& notBuilt, std::string* error) {
  Reader reader;
  Reader::Selection selection{build, inlineBytes, {}};
  auto value = reader.parseDictionarySelectively(source, selection);
  if (!value) {
    if (error) *error = reader.error();
    return std::nullopt;
  }
  notBuilt = std::move(selection.skipped);
  return std::move(*value->dictionary());
}

bool readPlistArrayFileItems(const std::string& path, const PlistItemSink& item, std::string* error) {
  BoundedFile file(path, kMaxPlistFileBytes);
  if (!file.ok()) {
    if (error) *error = file.error();
    return false;
  }
  std::string reason;
  if (readPlistArrayItems([&file](char* buffer, std::size_t size, std::string* why) { return file.read(buffer, size, why); },
                          item, &reason))
    return true;
  if (error) *error = path + ": " + reason;
  return false;
}

bool writePlistFile(const std::string& path, const PlistValue& value, std::string* error, unsigned mode) {
  return writeFileAtomically(path, writePlist(value), mode, error);
}

bool writePlistArrayFile(const std::string& path, const PlistItems& items, std::string* error, unsigned mode) {
  // Written in pieces of about this many bytes.
  constexpr std::size_t kPieceBytes = 1 << 20;
  return writeFileAtomically(
      path,
      [&items](const std::function<bool(std::string_view)>& write) {
        std::string out = kHeader;
        bool any = false, ok = true;
        items([&](const PlistValue& item) {
          if (!ok) return;
          if (!any) out += "<array>\n";
          any = true;
          writeValue(out, item, 1);
          if (out.size() >= kPieceBytes) {
            ok = write(out);
            out.clear();
          }
        });
        if (!ok) return;
        out += any ? "</array>\n</plist>\n" : "<array/>\n</plist>\n";
        write(out);
      },
      mode, error);
}

std::string formatPlistDate(PlistDate date) {
  double seconds = date.secondsSince1970;
  // Years 1 to 9999 only, the range four-digit years can show.
  constexpr double first = -62135596800.0;  // 0001-01-01T00:00:00Z
  constexpr double last = 253402300799.0;   // 9999-12-31T23:59:59Z
  if (!std::isfinite(seconds)) seconds = 0.0;
  seconds = std::clamp(std::floor(seconds), first, last);
  const auto total = static_cast<std::int64_t>(seconds);
  std::int64_t days = total / 86400;
  std::int64_t rest = total % 86400;
  if (rest < 0) rest += 86400, days -= 1;
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rest / 3600, (rest / 60) % 60, rest % 60);
}

std::optional<PlistDate> parsePlistDate(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&](std::size_t n, unsigned& out) {
    if (i + n > text.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = text[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<unsigned>(c - '0');
    }
    i += n;
    return true;
  };
  const auto take = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  unsigned year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  double fraction = 0.0;
  if (!digits(4, year)) return std::nullopt;
  if (take('-')) {
    if (!digits(2, month)) return std::nullopt;
    if (take('-')) {
      if (!digits(2, day)) return std::nullopt;
      if (take('T')) {
        if (!digits(2, hour)) return std::nullopt;
        if (take(':')) {
          if (!digits(2, minute)) return std::nullopt;
          if (take(':')) {
            if (!digits(2, second)) return std::nullopt;
            if (take('.')) {
              const std::size_t start = i;
              double scale = 0.1;
              while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
                fraction += scale * (text[i] - '0');
                scale /= 10;
                ++i;
              }
              if (i == start) return std::nullopt;
            }
          }
        }
      }
    }
  }
  take('Z');
  if (i != text.size()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return std::nullopt;
  const std::int64_t days = daysFromCivil(year, month, day);
  const double seconds = static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second) + fraction;
  return PlistDate{seconds};
}

std::string base64Encode(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < size; i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
  }
  if (i < size) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (i + 1 < size) n |= std::uint32_t{bytes[i + 1]} << 8;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += i + 1 < size ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  int bits = 0;
  int padding = 0;
  std::size_t symbols = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    if (padding > 0) return std::nullopt;  // data after padding
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    ++symbols;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
    }
  }
  if (padding > 2) return std::nullopt;
  if (padding > 0 && symbols % 4 != 0) return std::nullopt;
  // Without padding, a lone final symbol cannot carry a byte.
  if (padding == 0 && symbols % 4 == 1) return std::nullopt;
  return out;
}

}  // namespace platform
