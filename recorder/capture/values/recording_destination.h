#pragma once
// One place a recording is written to: a folder, the movie file path made for the current
// recording, and a kind among high resolution (the full-quality movie), high-resolution
// reference, proxy and proxy reference. Travels as a property-list dictionary (user defaults,
// remote control, scheduled recordings) and as an XML element (schedule files).
#include "platform/foundation/plist.h"
#include "platform/foundation/xml.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace capture {

class RecordingDestination {
 public:
  // The user's movie folder (home + "Movies", which is the XDG videos folder here).
  static std::string defaultMovieDestination();
  // The scripting class code 'Dest'.
  static std::uint32_t appleEventCode();

  // A high-resolution destination in the default movie folder, with no path.
  RecordingDestination();
  // Each kind flag is the truth value of its key ("highRes", "highResReference", "proxy",
  // "proxyReference"; missing gives NO, and several may be on); "folderPath" when it is a
  // string, else the default movie folder; "path" when it is a string, else none.
  explicit RecordingDestination(const platform::PlistDictionary& dictionary);

  // A schedule file's "destination" element: starts from a default destination and applies the
  // children "folderPath" and then "proxy", "highRes", "proxyReference", "highResReference"
  // (on exactly when the text's integer value is 1) in document order through the kind setters.
  static RecordingDestination fromXmlElement(const platform::XmlElement& element);

  // The platform copy: made by the default constructor, then the four kind setters with this
  // destination's flags in the order high res, high-res reference, proxy, proxy reference (so a
  // destination with several kinds copies as the last of them), then folder and path.
  RecordingDestination copy() const;

  // The four flags as booleans, then "folderPath" and "path" (each only when set).
  platform::PlistDictionary dictionary() const;
  // "destination" with the children folderPath, proxy, highRes, proxyReference and
  // highResReference ("1" or "0"), in that order.
  platform::XmlElement xmlElement() const;

  bool isHighRes() const { return isHighRes_; }
  bool isHighResReference() const { return isHighResReference_; }
  bool isProxy() const { return isProxy_; }
  bool isProxyReference() const { return isProxyReference_; }
  // True for the two reference kinds.
  bool isReferenceKind() const { return isHighResReference_ || isProxyReference_; }

  // Kind setters: YES also clears the other three kinds; NO clears only this one.
  void setIsHighRes(bool on);
  void setIsHighResReference(bool on);
  void setIsProxy(bool on);
  void setIsProxyReference(bool on);

  // Number-valued forms for key-value access: get the flag as a boolean value; set only this
  // flag from the value's truth value, clearing nothing.
  platform::PlistValue isHighResValue() const { return isHighRes_; }
  platform::PlistValue isHighResReferenceValue() const { return isHighResReference_; }
  platform::PlistValue isProxyValue() const { return isProxy_; }
  platform::PlistValue isProxyReferenceValue() const { return isProxyReference_; }
  void setIsHighResValue(const platform::PlistValue& v) { isHighRes_ = v.toBool(); }
  void setIsHighResReferenceValue(const platform::PlistValue& v) { isHighResReference_ = v.toBool(); }
  void setIsProxyValue(const platform::PlistValue& v) { isProxy_ = v.toBool(); }
  void setIsProxyReferenceValue(const platform::PlistValue& v) { isProxyReference_ = v.toBool(); }

  const std::string& folderPath() const { return folderPath_; }
  void setFolderPath(std::string folder) { folderPath_ = std::move(folder); }
  const std::optional<std::string>& path() const { return path_; }
  void setPath(std::optional<std::string> path) { path_ = std::move(path); }

  // Key-value access by name ("isHighResValue", "isHighResReferenceValue", "isProxyValue",
  // "isProxyReferenceValue", "folderPath", "path"). Unknown keys read as null and are ignored
  // when written.
  platform::PlistValue valueForKey(std::string_view key) const;
  void setValueForKey(std::string_view key, const platform::PlistValue& value);
  // A destination is not a dictionary: every key answers null.
  const platform::PlistValue& objectForKey(std::string_view) const { return platform::plistNull(); }

  // Field-by-field equality (kinds, folder text, path).
  bool operator==(const RecordingDestination&) const = default;

 private:
  bool isHighRes_ = true;
  bool isHighResReference_ = false;
  bool isProxy_ = false;
  bool isProxyReference_ = false;
  std::string folderPath_;
  std::optional<std::string> path_;
};

// True when two folder paths name the same folder: compared in canonical form (symbolic links,
// ".", ".." and trailing "/" resolved; relative paths from the current folder; "~" expanded).
bool sameFolder(const std::string& a, const std::string& b);

}  // namespace capture
