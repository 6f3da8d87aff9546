/*
 * Builds the edit-list document for a new recording and works out the program that opens it.
 * createXMLDataForClip lays out a fixed xmeml tree with one master clip whose file element points
 * at fileURLForPath of the movie. launchForDocument finds a desktop file by ID, reads it within a
 * size bound, takes its Exec value with desktopExec, splits it with splitDesktopExec and fills in
 * the field codes. Any step that yields nothing falls back to xdg-open with the file as its only
 * argument.
 */
#include "recorder/app/edit_list_hand_off.h"

#include <QStandardPaths>
#include <QString>

#include <cmath>
#include <fmt/format.h>

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/xml.h"

namespace app {

namespace {

// Desktop files are small; one larger than this is not read.
constexpr std::size_t kMaxDesktopFileBytes = 256 * 1024;

// True only for finite values with no fractional part: 25.0 gives true, 29.97 false, and NaN false
// because the isfinite test fails first.
bool isWholeNumber(double v) { return std::isfinite(v) && std::floor(v) == v; }

// The "Exec" value of the [Desktop Entry] group, with the escapes of string values undone.
std::optional<std::string> desktopExec(const std::string& text) {
  // inEntry follows whether the latest group header is exactly "[Desktop Entry]"; any later header
  // switches it off, so an Exec key in another group is never taken.
  bool inEntry = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Moving past the newline before any check lets each continue go straight to the next line; a
    // last line without a newline ends at text.size().
    start = end + 1;
    // A trailing carriage return is dropped so that files with CRLF endings still match the header
    // and the key.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    // rfind at position 0 is a prefix test; "ExecFoo=x" passes it but is skipped below because the
    // character after the spaces is not '='.
    if (!inEntry || line.rfind("Exec", 0) != 0) continue;
    std::size_t i = 4;
    while (i < line.size() && line[i] == ' ') ++i;
    // Spaces are allowed on both sides of '='; a localised key such as "Exec[de]=" is skipped
    // because its fifth character is '['.
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && line[i] == ' ') ++i;
    std::string value;
    for (; i < line.size(); ++i) {
      // A backslash before s, n, t or r becomes a blank or a control character; before any other
      // character, a second backslash included, that character stands for itself. A lone backslash
      // at the end is kept.
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char c = line[++i];
        value.push_back(c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
      } else {
        value.push_back(line[i]);
      }
    }
    // The first Exec line of the entry group wins; later ones are never read.
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::string FCPXMLImportExport::createXMLDataForClip(const std::string& clipName, const std::string& filePath,
                                                     double durationInSeconds, double framesPerSecond,
                                                     const std::string& projectName) {
  // A NaN, infinite, zero or negative rate still yields a document, with time base 0, ntsc FALSE
  // and duration 0.
  const bool validRate = std::isfinite(framesPerSecond) && framesPerSecond > 0;
  const long long timebase = validRate ? std::llround(framesPerSecond) : 0;
  const bool ntsc = validRate && !isWholeNumber(framesPerSecond);
  // Frames are the planned seconds times the rate, truncated: 10.5 s at 25 fps gives 262.5 and so
  // 262; a non-positive or non-finite length gives 0.
  double frames = validRate && std::isfinite(durationInSeconds) && durationInSeconds > 0
                      ? std::trunc(durationInSeconds * framesPerSecond)
                      : 0.0;
  // The cap keeps the later conversion to long long within that type's range for very long
  // durations.
  frames = std::min(frames, 9.0e15);

  platform::XmlDocument doc;
  doc.docType = "<!DOCTYPE xmeml>";
  platform::XmlElement& root = doc.root;
  root.name = "xmeml";
  root.setAttribute("version", "4");
  // Every import option is a fixed string except the target project name.
  platform::XmlElement& options = root.add("importoptions");
  options.add("createnewproject", "FALSE");
  options.add("targetprojectname", projectName);
  options.add("displaynonfatalerrors", "TRUE");
  options.add("defsequencepresetname", "DV PAL 48 kHz");
  options.add("filterincludemarkers", "TRUE");
  options.add("filterreconnectmediafiles", "TRUE");
  // The clip, its clip item and its file take clipName, clipName + "1" and clipName + "2" as ids,
  // so the three ids never collide with each other.
  platform::XmlElement& clip = root.add("clip");
  clip.setAttribute("id", clipName);
  clip.add("name", clipName);
  clip.add("duration", fmt::format("{}", static_cast<long long>(frames)));
  platform::XmlElement& rate = clip.add("rate");
  rate.add("ntsc", ntsc ? "TRUE" : "FALSE");
  rate.add("timebase", fmt::format("{}", timebase));
  clip.add("masterclipid", clipName);
  clip.add("ismasterclip", "TRUE");
  // add returns the new child, so the chain nests media, video and track in one statement.
  platform::XmlElement& track = clip.add("media").add("video").add("track");
  platform::XmlElement& item = track.add("clipitem");
  item.setAttribute("id", clipName + "1");
  item.add("name", clipName);
  item.add("masterclipid", clipName);
  platform::XmlElement& file = item.add("file");
  file.setAttribute("id", clipName + "2");
  file.add("name", clipName);
  file.add("pathurl", fileURLForPath(filePath));
  track.add("enabled", "TRUE");
  track.add("locked", "FALSE");
  clip.add("comments");
  return platform::writeXml(doc);
}

std::string fileURLForPath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // Reading the path as unsigned char keeps bytes above 127 positive, so both shifts below index
  // kHex within 0-15.
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      url.push_back(char(c));
    } else {
      url.push_back('%');
      // Every other byte becomes '%' and two upper-case hex digits: a space gives %20, and each
      // byte of a multi-byte UTF-8 character is escaped on its own.
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  return url;
}

std::optional<std::vector<std::string>> splitDesktopExec(const std::string& exec) {
  std::vector<std::string> args;
  std::string current;
  // inArgument records that an argument has begun, so a pair of quotes with nothing between them
  // still yields an empty argument.
  bool inArgument = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string::npos) {
        current.push_back(exec[++i]);
      } else {
        current.push_back(c);
      }
    } else if (c == '"') {
      // A quote also opens mid-word, so a"b c" becomes the single argument "ab c".
      quoted = inArgument = true;
    } else if (c == ' ' || c == '\t') {
      if (inArgument) args.push_back(std::move(current));
      current.clear();
      inArgument = false;
    } else {
      // Outside quotes a backslash has no special meaning and is kept as an ordinary character.
      current.push_back(c);
      inArgument = true;
    }
  }
  // An unclosed quote refuses the whole value rather than guessing where its argument ends.
  if (quoted) return std::nullopt;
  if (inArgument) args.push_back(std::move(current));
  // A value of blanks only gives no arguments and is refused as well.
  if (args.empty()) return std::nullopt;
  return args;
}

ProgramLaunch launchForDocument(const std::string& file, const std::string& desktopFileID) {
  const ProgramLaunch fallback{"xdg-open", {file}};
  // An ID is a file name in "applications", never a path.
  if (desktopFileID.empty() || !platform::isOnePathComponent(desktopFileID)) return fallback;
  // locate returns the first match across the XDG applications folders, or an empty string when
  // none has that name.
  const QString found = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, QString::fromStdString(desktopFileID));
  if (found.isEmpty()) return fallback;
  // A missing, unreadable or oversized file leaves text empty, each later step then yields
  // nothing, and the launch falls back.
  const auto text = platform::readFileBounded(found.toStdString(), kMaxDesktopFileBytes);
  const auto exec = text ? desktopExec(*text) : std::nullopt;
  const auto words = exec ? splitDesktopExec(*exec) : std::nullopt;
  if (!words) return fallback;
  ProgramLaunch launch;
  bool gaveFile = false;
  for (const std::string& word : *words) {
    // Field codes: the file or its URL where asked; the rest dropped; "%%" is "%".
    if (word == "%f" || word == "%F") {
      launch.arguments.push_back(file);
      gaveFile = true;
      continue;
    }
    if (word == "%u" || word == "%U") {
      launch.arguments.push_back(fileURLForPath(file));
      gaveFile = true;
      continue;
    }
    // Any other two-character field code, such as %i or %c, is dropped whole.
    if (word.size() == 2 && word[0] == '%') continue;
    std::string plain;
    // Inside a longer word "%%" becomes "%" and any other percent pair is removed, so "--x=%k"
    // becomes "--x="; a lone '%' at the end is kept.
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (word[i] == '%' && i + 1 < word.size()) {
        if (word[i + 1] == '%') plain.push_back('%');
        ++i;
      } else {
        plain.push_back(word[i]);
      }
    }
    // The first word that survives becomes the program; a leading %f therefore lands among the
    // arguments and the next plain word is the program.
    if (launch.program.empty()) launch.program = plain;
    else launch.arguments.push_back(plain);
  }
  // An Exec value made only of field codes leaves no program and falls back.
  if (launch.program.empty()) return fallback;
  // When no file code was present, the file is appended as the last argument so the opened program
  // still receives it.
  if (!gaveFile) launch.arguments.push_back(file);
  return launch;
}

}  // namespace app
