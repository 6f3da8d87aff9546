/*
 * Builds recording destinations and converts them to and from property-list dictionaries and XML
 * elements. The constructors fill the four kind flags, the folder and the optional path.
 * fromXmlElement and copy rebuild a destination through the kind setters, while the dictionary
 * constructor and the Value setters assign flags directly, so several kinds can be on only after
 * those. dictionary and xmlElement write the fields back out. sameFolder decides whether two
 * folder texts name one folder.
 */
#include "recorder/capture/values/recording_destination.h"

#include "platform/foundation/numbers.h"
#include "platform/foundation/paths.h"
#include "recorder/capture/four_char_code.h"

namespace capture {

using platform::PlistDictionary;
using platform::PlistValue;
using platform::XmlElement;

std::string RecordingDestination::defaultMovieDestination() { return platform::userPath("~/Movies"); }

std::uint32_t RecordingDestination::appleEventCode() { return fourCC("Dest"); }

RecordingDestination::RecordingDestination() : folderPath_(defaultMovieDestination()) {}

RecordingDestination::RecordingDestination(const PlistDictionary& dictionary)
    : isHighRes_(dictionary["highRes"].toBool()),
      isHighResReference_(dictionary["highResReference"].toBool()),
      isProxy_(dictionary["proxy"].toBool()),
      isProxyReference_(dictionary["proxyReference"].toBool()) {
  const std::string* folder = dictionary["folderPath"].string();
  folderPath_ = folder ? *folder : defaultMovieDestination();
  // A path that is absent or not a string leaves path_ empty, so dictionary() omits "path" on the
  // way back.
  if (const std::string* path = dictionary["path"].string()) path_ = *path;
}

RecordingDestination RecordingDestination::fromXmlElement(const XmlElement& element) {
  RecordingDestination d;
  for (const XmlElement& child : element.children) {
    // Worked out for every child but used only by the four kind children: text "1" gives on, and
    // any other integer value gives off.
    const bool on = platform::intValue(child.text) == 1;
    // The folder text is taken as written, even empty, and unknown child names are skipped.
    // Because the kinds go through the setters, order matters. Children in xmlElement order for a
    // proxy destination give proxy=1 (clears the default high res), then three "0"s, which leaves
    // proxy alone. An element with all four "0" ends with no kind on, since highRes=0 clears the
    // default.
    if (child.name == "folderPath") d.setFolderPath(child.text);
    else if (child.name == "proxy") d.setIsProxy(on);
    else if (child.name == "highRes") d.setIsHighRes(on);
    else if (child.name == "proxyReference") d.setIsProxyReference(on);
    else if (child.name == "highResReference") d.setIsHighResReference(on);
  }
  // No path is read here, and xmlElement writes none, so a path does not survive the XML form.
  return d;
}

RecordingDestination RecordingDestination::copy() const {
  RecordingDestination d;
  d.setIsHighRes(isHighRes_);
  d.setIsHighResReference(isHighResReference_);
  d.setIsProxy(isProxy_);
  d.setIsProxyReference(isProxyReference_);
  d.setFolderPath(folderPath_);
  d.setPath(path_);
  return d;
}

// All four flags are written even when false, and the dictionary constructor reads them back
// without the setters, so this form keeps a several-kind destination exactly.
PlistDictionary RecordingDestination::dictionary() const {
  PlistDictionary d;
  d.set("highRes", isHighRes_);
  d.set("highResReference", isHighResReference_);
  d.set("proxy", isProxy_);
  d.set("proxyReference", isProxyReference_);
  d.set("folderPath", folderPath_);
  if (path_) d.set("path", *path_);
  return d;
}

// The flags are written as "1"/"0", which is the text fromXmlElement treats as on and off.
XmlElement RecordingDestination::xmlElement() const {
  const auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
  XmlElement e("destination");
  e.add("folderPath", folderPath_);
  e.add("proxy", flag(isProxy_));
  e.add("highRes", flag(isHighRes_));
  e.add("proxyReference", flag(isProxyReference_));
  e.add("highResReference", flag(isHighResReference_));
  return e;
}

void RecordingDestination::setIsHighRes(bool on) {
  // The others are cleared before this flag is set. NO touches nothing else, so turning off the
  // only kind leaves none on.
  if (on) isHighResReference_ = isProxy_ = isProxyReference_ = false;
  isHighRes_ = on;
}

void RecordingDestination::setIsHighResReference(bool on) {
  if (on) isHighRes_ = isProxy_ = isProxyReference_ = false;
  isHighResReference_ = on;
}

void RecordingDestination::setIsProxy(bool on) {
  if (on) isHighRes_ = isHighResReference_ = isProxyReference_ = false;
  isProxy_ = on;
}

void RecordingDestination::setIsProxyReference(bool on) {
  if (on) isHighRes_ = isHighResReference_ = isProxy_ = false;
  isProxyReference_ = on;
}

// The flags answer only under the "...Value" names: "highRes" or "proxy" here read as null.
PlistValue RecordingDestination::valueForKey(std::string_view key) const {
  if (key == "isHighResValue") return isHighResValue();
  if (key == "isHighResReferenceValue") return isHighResReferenceValue();
  if (key == "isProxyValue") return isProxyValue();
  if (key == "isProxyReferenceValue") return isProxyReferenceValue();
  if (key == "folderPath") return folderPath_;
  if (key == "path") return path_ ? PlistValue(*path_) : PlistValue();
  return {};
}

// The flag keys go through the Value setters, which clear no other kind, unlike setIsHighRes and
// its siblings.
void RecordingDestination::setValueForKey(std::string_view key, const PlistValue& value) {
  if (key == "isHighResValue") setIsHighResValue(value);
  else if (key == "isHighResReferenceValue") setIsHighResReferenceValue(value);
  else if (key == "isProxyValue") setIsProxyValue(value);
  else if (key == "isProxyReferenceValue") setIsProxyReferenceValue(value);
  else if (key == "folderPath") {
    // A non-string value for folderPath is ignored and the folder is kept.
    if (const std::string* s = value.string()) folderPath_ = *s;
  } else if (key == "path") {
    // A string sets the path and null clears it. Any other type leaves the path unchanged.
    if (const std::string* s = value.string()) path_ = *s;
    else if (value.isNull()) path_.reset();
  }
}

// Identical texts match at once. Otherwise both go through userPath and then comparableFolderPath,
// so two different spellings can still compare equal, such as a "~" form and its expanded form.
bool sameFolder(const std::string& a, const std::string& b) {
  if (a == b) return true;
  return platform::comparableFolderPath(platform::userPath(a)) == platform::comparableFolderPath(platform::userPath(b));
}

}  // namespace capture
