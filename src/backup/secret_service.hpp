// Where bucket destinations' secret keys are kept when the desktop has a keyring: its Secret
// Service, reached over the session bus through libsecret, one item per destination named by
// the destination's id. Without one (no session bus, nothing answering on it) the secrets file
// beside the destination list keeps them. Any thread; each call waits for the service.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tessalytack::backup {

class SecretKeeper {
public:
  virtual ~SecretKeeper() = default;
  // The failures are texts that never hold the secret.
  [[nodiscard]] virtual std::expected<void, std::string> store(const std::string& id, const std::string& secret) = 0;
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> lookup(const std::string& id) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> clear(const std::string& id) = 0;
};

// The desktop's Secret Service when one answers on the session bus now; none otherwise. Never
// starts a bus of its own.
[[nodiscard]] std::shared_ptr<SecretKeeper> desktop_secret_keeper();

} // namespace tessalytack::backup
