#pragma once
// The console's recorder passwords, kept out of its defaults: in the session's Secret Service where
// the session offers one, else in a private file (mode 0600 in a folder of mode 0700). A password
// is stored for the recorder it was entered for: a Bonjour service name, or a manual record's
// address and channel. Passwords are never written to any log.
#include "platform/foundation/user_defaults.h"

#include <memory>
#include <optional>
#include <string>

namespace console {

struct LoginBinding {
  std::string kind;      // "bonjour" or "manual"
  std::string recorder;  // the service name, or "address channel N"
  static LoginBinding bonjour(const std::string& serviceName) { return {"bonjour", serviceName}; }
  static LoginBinding manual(const std::string& address, int channel);
  bool operator==(const LoginBinding&) const = default;
};

class PasswordStore {
 public:
  virtual ~PasswordStore() = default;
  // None when nothing is stored for the recorder (or the store cannot be read).
  virtual std::optional<std::string> password(const LoginBinding& binding) = 0;
  // False when the store did not take it.
  virtual bool setPassword(const LoginBinding& binding, const std::string& password) = 0;
  virtual bool removePassword(const LoginBinding& binding) = 0;
  // "Secret Service" or the file's path, for the log.
  virtual std::string where() const = 0;
};

// A property list of {"kind", "recorder", "password"} records, rewritten atomically with mode 0600.
class FilePasswordStore : public PasswordStore {
 public:
  explicit FilePasswordStore(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> password(const LoginBinding& binding) override;
  bool setPassword(const LoginBinding& binding, const std::string& password) override;
  bool removePassword(const LoginBinding& binding) override;
  std::string where() const override { return path_; }
  // The file's place in the user's data folder.
  static std::string defaultPath();

 private:
  std::string path_;
};

// The session's Secret Service (org.freedesktop.secrets) through libsecret.
class SecretServicePasswordStore : public PasswordStore {
 public:
  // Null when the session has no bus or its bus offers no Secret Service.
  static std::unique_ptr<SecretServicePasswordStore> connect();
  std::optional<std::string> password(const LoginBinding& binding) override;
  bool setPassword(const LoginBinding& binding, const std::string& password) override;
  bool removePassword(const LoginBinding& binding) override;
  std::string where() const override { return "Secret Service"; }

 private:
  SecretServicePasswordStore() = default;
};

// The Secret Service when the session offers one, else the file at filePath.
std::unique_ptr<PasswordStore> openPasswordStore(const std::string& filePath = FilePasswordStore::defaultPath());

// Moves every "serverPassword" of the "manualServer" and "bonjourServer" records into the store and
// takes it out of the defaults; a password the store does not take stays where it was. Returns the
// number moved.
int movePasswordsIntoStore(platform::UserDefaults& defaults, PasswordStore& store);

}  // namespace console
