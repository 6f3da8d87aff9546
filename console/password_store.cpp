/*
 * Keeps recorder login passwords in one private file as a property-list array of dictionaries with
 * kind, recorder and password entries, read whole and rewritten atomically on every change.
 * readRecords tells a missing file (an empty list) from one it cannot read or parse (nullopt), and
 * every call that changes the file stops on nullopt, so logins that could not be read are never
 * overwritten. openPasswordStore uses a Secret Service store when one connects and this file
 * otherwise. movePasswordsIntoStore takes passwords out of the preference arrays and puts them in
 * whichever store it is given.
 */
#include "console/password_store.h"

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist_xml.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

namespace console {
namespace {

// The limit passed to readFileBounded: 4 << 20 bytes is 4 MiB.
constexpr std::size_t kMaxStoreBytes = 4u << 20;

// The records of the file; empty when it is missing. Nullopt when it exists but cannot be read,
// so that a write never replaces logins it could not read.
std::optional<PlistArray> readRecords(const std::string& path) {
  struct stat st {};
  // Only a missing name counts as empty. Any other lstat failure, and a dangling symbolic link,
  // goes on to the read, which reports the error.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return PlistArray{};
  std::string error;
  const auto bytes = platform::readFileBounded(path, kMaxStoreBytes, &error);
  if (!bytes) {
    platform::writeToLog(fmt::format("Cannot read the recorder logins in {}: {}", platform::escapeControlCharacters(path),
                                     platform::escapeControlCharacters(error)),
                         true);
    return std::nullopt;
  }
  const auto value = platform::parsePlist(*bytes, &error);
  // A parsed file whose top level is not an array counts as unreadable, the same as a broken file.
  if (!value || !value->array()) {
    platform::writeToLog(fmt::format("The recorder logins in {} are not a list: {}", platform::escapeControlCharacters(path),
                                     platform::escapeControlCharacters(error)),
                         true);
    return std::nullopt;
  }
  return *value->array();
}

bool matches(const PlistValue& record, const LoginBinding& binding) {
  const PlistDictionary* d = record.dictionary();
  // Records that are not dictionaries, or lack a string kind or recorder, never match, so every
  // rewrite keeps them untouched.
  if (!d) return false;
  const std::string* kind = (*d)["kind"].string();
  const std::string* recorder = (*d)["recorder"].string();
  return kind && recorder && *kind == binding.kind && *recorder == binding.recorder;
}

bool writeRecords(const std::string& path, const PlistArray& records) {
  const auto slash = path.rfind('/');
  // Only the last folder is created, so a missing parent makes mkdir fail and nothing is written.
  // A slash at position 0 names the root, which is not created.
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash);
    // The folder is private too: the file's name and its changes are nobody else's business.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  std::string error;
  // The whole file is written with mode 0600 through writeFileAtomically.
  if (platform::writeFileAtomically(path, platform::writePlist(PlistValue(records)), 0600, &error)) return true;
  platform::writeToLog(fmt::format("Cannot write the recorder logins to {}: {}", platform::escapeControlCharacters(path),
                                   platform::escapeControlCharacters(error)),
                       true);
  return false;
}

std::optional<std::string> textOf(const PlistDictionary& d, std::string_view key) {
  if (const std::string* s = d[key].string()) return *s;
  return std::nullopt;
}

}  // namespace

LoginBinding LoginBinding::manual(const std::string& address, int channel) {
  // The channels a manual record can name (others are read as 0, as the directory reads them).
  const int kept = channel >= 0 && channel <= 2 ? channel : 0;
  return {"manual", fmt::format("{} channel {}", address, kept)};
}

std::string FilePasswordStore::defaultPath() {
  return platform::userPath("~/Library/Application Support/Lumaphore Control") + "/Recorder Logins.plist";
}

std::optional<std::string> FilePasswordStore::password(const LoginBinding& binding) {
  const auto records = readRecords(path_);
  if (!records) return std::nullopt;
  // The first matching record wins. If it has no string password the answer is nullopt, even when
  // a later record matches.
  for (const PlistValue& r : *records)
    if (matches(r, binding)) return textOf(*r.dictionary(), "password");
  return std::nullopt;
}

bool FilePasswordStore::setPassword(const LoginBinding& binding, const std::string& password) {
  auto records = readRecords(path_);
  // An unreadable file is never rewritten, so setting a password fails instead.
  if (!records) return false;
  PlistDictionary record{{"kind", binding.kind}, {"recorder", binding.recorder}, {"password", password}};
  bool replaced = false;
  // Only the first matching record is replaced; later duplicates stay.
  for (PlistValue& r : *records) {
    if (!matches(r, binding)) continue;
    r = PlistValue(record);
    replaced = true;
    break;
  }
  if (!replaced) records->push_back(PlistValue(std::move(record)));
  return writeRecords(path_, *records);
}

bool FilePasswordStore::removePassword(const LoginBinding& binding) {
  auto records = readRecords(path_);
  if (!records) return false;
  const auto before = records->size();
  records->erase(std::remove_if(records->begin(), records->end(), [&](const PlistValue& r) { return matches(r, binding); }),
                 records->end());
  // When nothing was removed the file is not rewritten and the call succeeds; otherwise every
  // matching record goes and the result is the write's.
  return records->size() == before || writeRecords(path_, *records);
}

std::unique_ptr<PasswordStore> openPasswordStore(const std::string& filePath) {
  // The Secret Service is used whenever it connects; the file is used only when it does not.
  if (auto secrets = SecretServicePasswordStore::connect()) {
    platform::writeToLog("Recorder passwords are kept by the Secret Service");
    return secrets;
  }
  platform::writeToLog(fmt::format("No Secret Service in this session: recorder passwords are kept in {}",
                                   platform::escapeControlCharacters(filePath)));
  return std::make_unique<FilePasswordStore>(filePath);
}

int movePasswordsIntoStore(platform::UserDefaults& defaults, PasswordStore& store) {
  int moved = 0;
  for (const char* key : {"manualServer", "bonjourServer"}) {
    auto records = defaults.arrayForKey(key);
    if (!records) continue;
    bool changed = false;
    for (PlistValue& value : *records) {
      PlistDictionary* record = value.dictionary();
      if (!record) continue;
      const auto password = textOf(*record, "serverPassword");
      if (!password) continue;
      std::optional<LoginBinding> binding;
      // Bonjour records are bound by their service name and manual ones by address and channel; a
      // missing or non-numeric channel counts as 0.
      if (std::string_view(key) == "bonjourServer") {
        if (const auto name = textOf(*record, "serverName"); name && !name->empty()) binding = LoginBinding::bonjour(*name);
      } else if (const auto address = textOf(*record, "serverIPAddress"); address && !address->empty()) {
        const PlistValue* channel = record->find("channel");
        binding = LoginBinding::manual(*address, channel && channel->isNumber() ? channel->toInt() : 0);
      }
      // A record that names no recorder is never used: its password only leaves the defaults.
      if (binding && !store.setPassword(*binding, *password)) continue;
      record->remove("serverPassword");
      changed = true;
      ++moved;
    }
    // An array is written back only when a password left it, and the defaults are synchronized
    // once, after both keys.
    if (changed) defaults.setObject(key, PlistValue(std::move(*records)));
  }
  if (moved > 0) {
    defaults.synchronize();
    platform::writeToLog(fmt::format("Moved {} recorder password(s) from the preferences to {}", moved,
                                     platform::escapeControlCharacters(store.where())));
  }
  // The count includes passwords dropped from records that name no recorder.
  return moved;
}

}  // namespace console
