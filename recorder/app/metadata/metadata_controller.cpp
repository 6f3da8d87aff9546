/*
 * Holds a movie's user metadata (string key to string value) and the keysets that give keys a
 * label and a default value. The constructor and both setters filter stored input, dropping
 * entries that break the key, value or count bounds. Keysets read from folders fill defaults into
 * userMetadata_ through setUserMetadataForKey, but never for keys the user already had when the
 * load began. The custom keyset is edited in place by the custom-item methods, which keep its keys
 * and the user's values in step. XML import merges all of a document or none of it.
 */
#include "recorder/app/metadata/metadata_controller.h"

#include <QDir>
#include <QString>
#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/instance_info.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist_xml.h"

namespace app {

namespace {

// Lowercases for the case-blind sort of keyset names; the unsigned char cast keeps std::tolower
// defined for bytes above 0x7F.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Only string values of at most kMaxMetadataValueBytes pass; reason is optional and written only
// on failure.
bool validValue(const platform::PlistValue& value, std::string* reason) {
  const std::string* text = value.string();
  if (!text) {
    if (reason) *reason = "a value is not a string";
    return false;
  }
  if (text->size() > kMaxMetadataValueBytes) {
    if (reason) *reason = fmt::format("a value is longer than {} bytes", kMaxMetadataValueBytes);
    return false;
  }
  return true;
}

bool validEntry(const std::string& key, const platform::PlistValue& value, std::string* reason) {
  if (!isValidMetadataKey(key)) {
    if (reason) *reason = fmt::format("a key is empty, longer than {} bytes or holds control characters", kMaxMetadataKeyBytes);
    return false;
  }
  return validValue(value, reason);
}

// A missing or non-string field gives an empty string, so every stored item still has its Label
// and Value.
std::string itemString(const platform::PlistDictionary& item, std::string_view name) {
  const std::string* s = item[name].string();
  return s ? *s : std::string();
}

}  // namespace

// Control bytes (below 0x20) and DEL are refused, but bytes from 0x80 up pass, so UTF-8 keys are
// allowed; the length bound counts bytes, not characters.
bool isValidMetadataKey(const std::string& key) {
  if (key.empty() || key.size() > kMaxMetadataKeyBytes) return false;
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

MetadataController::MetadataController(const platform::PlistDictionary& customKeyset,
                                       const platform::PlistDictionary& userMetadata) {
  setCustomKeyset(customKeyset);
  setUserMetadata(userMetadata);
}

void MetadataController::setUserMetadata(const platform::PlistDictionary& metadata) {
  userMetadata_.clear();
  for (const auto& [key, value] : metadata) {
    std::string reason;
    // The count check runs before validation, so once kMaxMetadataKeys entries are kept, every
    // later entry is logged and dropped even if valid. The logged key is cut to the key bound so
    // an overlong key stays short in the log.
    if (userMetadata_.size() >= kMaxMetadataKeys) reason = fmt::format("more than {} keys", kMaxMetadataKeys);
    if (!reason.empty() || !validEntry(key, value, &reason)) {
      platform::writeProblemToLogf("The metadata value of \"{}\" is left out: {}.", key.substr(0, kMaxMetadataKeyBytes),
                                   reason);
      continue;
    }
    userMetadata_.set(key, value);
  }
}

void MetadataController::setCustomKeyset(const platform::PlistDictionary& keyset) {
  customKeyset_.clear();
  for (const auto& [key, item] : keyset) {
    const platform::PlistDictionary* fields = item.dictionary();
    // Unlike user metadata, bad items here are skipped without a log. Each kept item is rebuilt
    // with only Key, Label and Value, and its Key always equals the dictionary key.
    if (!fields || !isValidMetadataKey(key) || customKeyset_.size() >= kMaxMetadataKeys) continue;
    customKeyset_.set(key, platform::PlistDictionary{{"Key", key},
                                                     {"Label", itemString(*fields, "Label")},
                                                     {"Value", itemString(*fields, "Value")}});
  }
}

bool MetadataController::setUserMetadataForKey(const std::string& value, const std::string& key, std::string* reason) {
  if (!validEntry(key, platform::PlistValue(value), reason)) return false;
  // At the bound an existing key may still be overwritten; only a new key is refused.
  if (!userMetadata_.contains(key) && userMetadata_.size() >= kMaxMetadataKeys) {
    if (reason) *reason = fmt::format("a movie carries at most {} metadata keys", kMaxMetadataKeys);
    return false;
  }
  userMetadata_.set(key, value);
  return true;
}

std::optional<std::string> MetadataController::userMetadataValueForKey(const std::string& key) const {
  // A non-string value reads as absent, the same as a missing key.
  if (const auto* value = userMetadata_.find(key); value && value->string()) return *value->string();
  return std::nullopt;
}

std::optional<platform::PlistDictionary> MetadataController::keysetFromDocument(
    std::string_view document, const std::vector<std::string>& protectedKeys, std::string* reason) {
  const auto parsed = platform::parsePlist(document, reason);
  if (!parsed) return std::nullopt;
  const platform::PlistArray* items = parsed->array();
  if (!items) {
    if (reason) *reason = "the root is not an array of keyset items";
    return std::nullopt;
  }
  platform::PlistDictionary keyset;
  for (const auto& entry : *items) {
    const platform::PlistDictionary* item = entry.dictionary();
    if (!item) continue;
    const std::string key = itemString(*item, "Key");
    if (!isValidMetadataKey(key) || keyset.size() >= kMaxMetadataKeys) continue;
    // A longer default is cut to the bound, never inside a character.
    std::string value = itemString(*item, "Value");
    if (value.size() > kMaxMetadataValueBytes) {
      std::size_t cut = kMaxMetadataValueBytes;
      while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
      value.resize(cut);
    }
    keyset.set(key, platform::PlistDictionary{{"Key", key}, {"Label", itemString(*item, "Label")}, {"Value", value}});
    // A default fills a key the user has not given a value; it never replaces the user's.
    const bool isProtected = std::find(protectedKeys.begin(), protectedKeys.end(), key) != protectedKeys.end();
    // The result is ignored: a default that is refused (for example at the key bound) is simply
    // not applied. Keys not protected are overwritten, so a later keyset's default replaces an
    // earlier one's.
    if (!value.empty() && !isProtected) setUserMetadataForKey(value, key);
  }
  return keyset;
}

std::optional<platform::PlistDictionary> MetadataController::keysetAtPath(const std::string& path) {
  // The keys the user has now are protected, so this read only fills gaps.
  return readKeyset(path, userMetadata_.keys());
}

std::optional<platform::PlistDictionary> MetadataController::readKeyset(const std::string& path,
                                                                      const std::vector<std::string>& protectedKeys) {
  std::string reason;
  // The read is bounded to kMaxMetadataFileBytes; its reason is not logged here.
  const auto bytes = platform::readFileBounded(path, kMaxMetadataFileBytes, &reason);
  if (!bytes) {
    platform::writeToLog("Could not read XML keyset document.");
    return std::nullopt;
  }
  auto keyset = keysetFromDocument(*bytes, protectedKeys, &reason);
  if (!keyset) platform::writeProblemToLogf("The keyset {} is left out: {}", path, reason);
  return keyset;
}

void MetadataController::loadKeysetsFromFolders(const std::vector<std::string>& folders) {
  // The loaded list is replaced as a whole.
  keysets_.clear();
  // Values the user had before these keysets are never replaced by their defaults; among the
  // keysets, the one read last gives a key its default.
  const std::vector<std::string> protectedKeys = userMetadata_.keys();
  for (const std::string& folder : folders) {
    // QDir::Name orders files by name within a folder; the folder order decides across folders, so
    // a user keyset read after an application one of the same name replaces it.
    const QStringList files =
        QDir(QString::fromStdString(folder)).entryList({QStringLiteral("*.keyset")}, QDir::Files, QDir::Name);
    for (const QString& file : files) {
      std::string name = file.left(file.size() - int(std::strlen(".keyset"))).toStdString();
      if (name == kCustomKeysetName) continue;  // the user's own keyset lives in the settings
      auto keyset = readKeyset(folder + "/" + file.toStdString(), protectedKeys);
      if (!keyset) continue;
      // For a duplicate name the older entry is removed and the new one appended, so the last read
      // wins.
      std::erase_if(keysets_, [&](const auto& k) { return k.first == name; });
      keysets_.emplace_back(std::move(name), std::move(*keyset));
    }
  }
}

std::string MetadataController::applicationKeysetsFolder() { return platform::resourcesFolder() + "/keysets"; }

std::string MetadataController::userKeysetsFolder() {
  return platform::userPath("~/Library/Application Support/" + platform::mainBundleInfo().name()) + "/Keysets";
}

void MetadataController::loadKeysetsFromApplication() {
  loadKeysetsFromFolders({applicationKeysetsFolder(), userKeysetsFolder()});
}

const platform::PlistDictionary* MetadataController::keysetWithName(const std::string& name) const {
  // The custom name always means the user's own keyset; folder files of that name are skipped on
  // load.
  if (name == kCustomKeysetName) return &customKeyset_;
  for (const auto& [n, keyset] : keysets_)
    if (n == name) return &keyset;
  return nullptr;
}

std::vector<std::string> MetadataController::keysetNames() const {
  std::vector<std::string> names{kCustomKeysetName};
  for (const auto& [name, keyset] : keysets_) names.push_back(name);
  // The stable sort keeps names that differ only in case in their prior order, with the custom
  // name first among them.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  return names;
}

std::optional<std::string> MetadataController::addCustomItem() {
  if (customKeyset_.size() >= kMaxMetadataKeys) return std::nullopt;
  std::string key = "newKey";
  // With "newKey" and "newKey 1" taken, the loop tries "newKey 1", then settles on "newKey 2".
  for (int i = 1; customKeyset_.contains(key); ++i) key = fmt::format("newKey {}", i);
  customKeyset_.set(key, platform::PlistDictionary{{"Key", key}, {"Label", "newLabel"}, {"Value", ""}});
  return key;
}

bool MetadataController::renameCustomKey(const std::string& oldKey, const std::string& newKey, std::string* reason) {
  const platform::PlistValue* item = customKeyset_.find(oldKey);
  if (!item || !item->dictionary()) {
    if (reason) *reason = "there is no such key";
    return false;
  }
  // Renaming to the same key succeeds before any validity check.
  if (newKey == oldKey) return true;
  if (!isValidMetadataKey(newKey)) {
    if (reason) *reason = fmt::format("a key has 1 to {} bytes and no control characters", kMaxMetadataKeyBytes);
    return false;
  }
  // A key held only in user metadata is refused too, so moving the value cannot overwrite another
  // value.
  if (customKeyset_.contains(newKey) || userMetadata_.contains(newKey)) {
    if (reason) *reason = fmt::format("the key \"{}\" is already used", newKey);
    return false;
  }
  // The item is copied before set, since item points into customKeyset_ and is not used after the
  // map changes.
  platform::PlistDictionary moved = *item->dictionary();
  moved.set("Key", newKey);
  customKeyset_.set(newKey, std::move(moved));
  customKeyset_.remove(oldKey);
  // The value goes with its key.
  if (const auto value = userMetadataValueForKey(oldKey)) {
    userMetadata_.remove(oldKey);
    userMetadata_.set(newKey, *value);
  }
  return true;
}

void MetadataController::setCustomLabel(const std::string& key, const std::string& label) {
  // Unknown keys and non-dictionary items are ignored.
  if (platform::PlistValue* item = customKeyset_.find(key); item && item->dictionary()) item->dictionary()->set("Label", label);
}

void MetadataController::removeCustomKey(const std::string& key) {
  customKeyset_.remove(key);
  userMetadata_.remove(key);
}

bool MetadataController::importXMLMetadata(std::string_view document, std::string* reason) {
  const auto parsed = platform::parsePlist(document, reason);
  if (!parsed) return false;
  const platform::PlistDictionary* root = parsed->dictionary();
  if (!root) {
    if (reason) *reason = "the root is not a dictionary";
    return false;
  }
  // Working on a copy means a failure at any entry leaves userMetadata_ unchanged. The count is
  // checked after merging, so keys already present are not counted twice.
  platform::PlistDictionary merged = userMetadata_;
  for (const auto& [key, value] : *root) {
    if (!validEntry(key, value, reason)) return false;
    merged.set(key, value);
  }
  if (merged.size() > kMaxMetadataKeys) {
    if (reason) *reason = fmt::format("a movie carries at most {} metadata keys", kMaxMetadataKeys);
    return false;
  }
  userMetadata_ = std::move(merged);
  return true;
}

// Only the user's values are written; keysets are not exported.
std::string MetadataController::exportXMLMetadata() const { return platform::writePlist(userMetadata_); }

}  // namespace app
