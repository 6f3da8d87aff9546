// The Secret Service side of the password store. This file includes no Qt header: GLib's headers
// use names that Qt defines as macros.
#include "console/password_store.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

namespace console {
namespace {

const SecretSchema* loginSchema() {
  static const SecretSchema schema = {
      "com.quorvanmedia.LumaphoreControl.RecorderLogin",
      SECRET_SCHEMA_NONE,
      {{"kind", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"recorder", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Drops a GLib error (its text may name the item, never the password).
bool failed(GError*& error) {
  if (!error) return false;
  g_error_free(error);
  error = nullptr;
  return true;
}

}  // namespace

std::unique_ptr<SecretServicePasswordStore> SecretServicePasswordStore::connect() {
  // Without a session bus GLib would try to start one; there is no Secret Service then anyway.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const bool haveBus = (bus && *bus) || (runtime && *runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS));
  if (!haveBus) return nullptr;
  GError* error = nullptr;
  // Opening a session talks to the service (starting it where the bus can): only a service that
  // answers counts.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (failed(error) || !service) return nullptr;
  g_object_unref(service);
  return std::unique_ptr<SecretServicePasswordStore>(new SecretServicePasswordStore());
}

std::optional<std::string> SecretServicePasswordStore::password(const LoginBinding& binding) {
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(loginSchema(), nullptr, &error, "kind", binding.kind.c_str(), "recorder",
                                             binding.recorder.c_str(), nullptr);
  if (failed(error) || !found) return std::nullopt;
  std::string out(found);
  secret_password_free(found);
  return out;
}

bool SecretServicePasswordStore::setPassword(const LoginBinding& binding, const std::string& password) {
  GError* error = nullptr;
  const std::string label = "Lumaphore Control: " + binding.recorder;
  const gboolean ok = secret_password_store_sync(loginSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                                 nullptr, &error, "kind", binding.kind.c_str(), "recorder",
                                                 binding.recorder.c_str(), nullptr);
  return !failed(error) && ok;
}

bool SecretServicePasswordStore::removePassword(const LoginBinding& binding) {
  GError* error = nullptr;
  secret_password_clear_sync(loginSchema(), nullptr, &error, "kind", binding.kind.c_str(), "recorder",
                             binding.recorder.c_str(), nullptr);
  return !failed(error);
}

}  // namespace console
