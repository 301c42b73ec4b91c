/*
 * Keeps, finds and clears one secret per destination id through libsecret's blocking calls. The
 * three operations pass the same schema and the same "destination" attribute, which is how an item
 * stored under an id is found and removed later. Failures arrive as a GError, which is turned into
 * text and freed in one place. A keeper is handed out only once a trial look-up has come back
 * without an error.
 */
#include "backup/secret_service.hpp"

#include <libsecret/secret.h>

#include <cstdlib>

namespace tessalytack::backup {

namespace {

const SecretSchema* bucket_schema() {
  // A function-local static is built once, even when several threads make the first call together.
  static const SecretSchema schema = [] {
    SecretSchema made{};
    made.name = "app.tessaly.Tack.BucketSecret";
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"destination", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The entry with a null name ends the attribute list.
    made.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &schema;
}

// The service's own message, which names no secret.
std::string failure_text(GError* error) {
  // The message is copied first, because freeing the error frees its message too.
  std::string text = error != nullptr && error->message != nullptr ? error->message : "the keyring did not answer";
  if (error != nullptr)
    g_error_free(error);
  return text;
}

class DesktopKeeper final : public SecretKeeper {
public:
  std::expected<void, std::string> store(const std::string& id, const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = "Tessaly Tack bucket " + id;
    if (!secret_password_store_sync(bucket_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                    &error, "destination", id.c_str(), nullptr))
      return std::unexpected(failure_text(error));
    return {};
  }

  std::expected<std::optional<std::string>, std::string> lookup(const std::string& id) override {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(bucket_schema(), nullptr, &error, "destination", id.c_str(), nullptr);
    if (error != nullptr)
      return std::unexpected(failure_text(error));
    // Null without an error means that no item matched, so the error has to be tested before this.
    if (found == nullptr)
      return std::nullopt;
    std::string secret(found);
    // libsecret's own function clears the memory before freeing it.
    secret_password_free(found);
    return secret;
  }

  std::expected<void, std::string> clear(const std::string& id) override {
    GError* error = nullptr;
    (void)secret_password_clear_sync(bucket_schema(), nullptr, &error, "destination", id.c_str(), nullptr);
    // The call also answers false when nothing matched, so only the error counts and clearing an
    // absent item succeeds.
    if (error != nullptr)
      return std::unexpected(failure_text(error));
    return {};
  }
};

} // namespace

std::shared_ptr<SecretKeeper> desktop_secret_keeper() {
  // Without an address GLib would try to start a bus of its own.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0')
    return nullptr;
  auto keeper = std::make_shared<DesktopKeeper>();
  // A look-up that nothing answers fails; one answered by a service finds nothing or an item.
  if (!keeper->lookup("probe"))
    return nullptr;
  return keeper;
}

} // namespace tessalytack::backup
