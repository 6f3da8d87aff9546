#pragma once
// User metadata: key and value pairs written into the headers of every recorded movie, chosen
// from keysets. A keyset is a property list of items ("Key", "Label", "Value": the default value)
// with the extension "keyset": the shipped ones in the resources' "keysets" folder, the user's in
// the data folder's "Keysets", and one "Custom" keyset the user edits in the metadata window.
//
// Values are strings of at most kMaxMetadataValueBytes bytes, keys at most kMaxMetadataKeyBytes
// bytes and kMaxMetadataKeys in number, so the space a movie header keeps for metadata always
// holds them. A shipped default value never replaces a value the user has entered.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/plist.h"

namespace app {

inline constexpr std::size_t kMaxMetadataKeys = 32;
inline constexpr std::size_t kMaxMetadataKeyBytes = 128;
inline constexpr std::size_t kMaxMetadataValueBytes = 1024;
// The largest metadata or keyset file read.
inline constexpr std::size_t kMaxMetadataFileBytes = 1024 * 1024;
inline constexpr const char* kCustomKeysetName = "Custom";

class MetadataWindowController;

// What the metadata window tells its owner; every call is optional.
class MetadataWindowController_Delegate {
 public:
  virtual ~MetadataWindowController_Delegate() = default;
  virtual void selectedKeysetNameDidChange(MetadataWindowController&) {}
  virtual void userMetadataDidChange(MetadataWindowController&) {}
  virtual void customMetadataKeysetDidChange(MetadataWindowController&) {}
  virtual void writeMetadataToMovie(MetadataWindowController&) {}
};

// A metadata key the movie header can carry: 1 to kMaxMetadataKeyBytes bytes, no control
// characters.
bool isValidMetadataKey(const std::string& key);

class MetadataController {
 public:
  MetadataController() = default;
  // The custom keyset and the user values kept by the settings; entries that break the rules above
  // are left out (and logged).
  MetadataController(const platform::PlistDictionary& customKeyset, const platform::PlistDictionary& userMetadata);

  void setUserMetadata(const platform::PlistDictionary& metadata);
  void setCustomKeyset(const platform::PlistDictionary& keyset);
  const platform::PlistDictionary& userMetadata() const { return userMetadata_; }
  const platform::PlistDictionary& customKeyset() const { return customKeyset_; }

  // Sets the user value of a key. False, with the reason, and nothing changed, when the key is not
  // valid, the value is too long, or a new key would pass the count.
  bool setUserMetadataForKey(const std::string& value, const std::string& key, std::string* reason = nullptr);
  std::optional<std::string> userMetadataValueForKey(const std::string& key) const;

  // Reads one keyset file: key to item. A non-empty default becomes the user value of a key that
  // has none yet. Nothing (logged) when the file cannot be read or is not a keyset.
  std::optional<platform::PlistDictionary> keysetAtPath(const std::string& path);
  // The same, for a keyset's bytes; the defaults of keys in `protectedKeys` are not applied.
  std::optional<platform::PlistDictionary> keysetFromDocument(std::string_view document,
                                                               const std::vector<std::string>& protectedKeys,
                                                               std::string* reason = nullptr);
  // Every "*.keyset" of the folders, in order (a later keyset of the same name replaces an
  // earlier one), and "Custom".
  void loadKeysetsFromFolders(const std::vector<std::string>& folders);
  // The shipped keysets, then the user's.
  void loadKeysetsFromApplication();
  // The shipped keysets' folder and the user's.
  static std::string applicationKeysetsFolder();
  static std::string userKeysetsFolder();

  const platform::PlistDictionary* keysetWithName(const std::string& name) const;
  // Every keyset name, "Custom" included, sorted without regard to case.
  std::vector<std::string> keysetNames() const;

  // ---- the custom keyset ----
  // A new item labelled "newLabel" under "newKey", else the first free "newKey 1", "newKey 2" …;
  // its key, or nothing when the count is reached.
  std::optional<std::string> addCustomItem();
  // Moves an item and its user value to a new key; false with the reason when the new key is not
  // valid or already used.
  bool renameCustomKey(const std::string& oldKey, const std::string& newKey, std::string* reason = nullptr);
  void setCustomLabel(const std::string& key, const std::string& label);
  // Removes the item and its user value.
  void removeCustomKey(const std::string& key);

  // ---- exchange files ----
  // Sets the user values from an XML property list whose root is a dictionary of strings; keys
  // not in it keep their values. False, with the reason, and nothing changed, when the document is
  // not such a list or breaks the rules above.
  bool importXMLMetadata(std::string_view document, std::string* reason = nullptr);
  // The user values as an XML property list.
  std::string exportXMLMetadata() const;

 private:
  std::optional<platform::PlistDictionary> readKeyset(const std::string& path, const std::vector<std::string>& protectedKeys);

  std::vector<std::pair<std::string, platform::PlistDictionary>> keysets_;  // shipped and user keysets
  platform::PlistDictionary userMetadata_;
  platform::PlistDictionary customKeyset_;
};

}  // namespace app
