// This device's identity for sync: its id, its signing key and its name, kept in
// "sync-device.json" beside the library and cached for the run, so that the status shows the
// same device before sync was ever on as the one that is saved when a client first starts. Any
// thread: every operation on the cache holds its lock, also through the file work.
#pragma once

#include "base/io_error.hpp"
#include "error/command_error.hpp"
#include "sync/crypto/primitives.hpp"
#include "sync/protocol/uuid.hpp"

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::sync_service {

struct DeviceIdentity {
  // The Ed25519 signing key as its PKCS#8 document.
  sync::crypto::Bytes key;
  // Never empty, at most 128 UTF-16 code units.
  std::string name;
  // A random version-4 UUID, never all zero.
  sync::Uuid device;
  bool operator==(const DeviceIdentity&) const = default;
};

// The name trimmed; the computer's name when that leaves nothing; clipped to 128 UTF-16 units.
[[nodiscard]] std::string device_name_or_computer_name(std::string_view name);

// A new key and id from the system random source, which must work.
[[nodiscard]] DeviceIdentity new_device_identity(std::string_view name);

// The file's text: {"v": 1, "device", "key" (base64), "name"}, two-space indent.
[[nodiscard]] std::string device_identity_text(const DeviceIdentity& identity);
// None when the text is damaged: not the record, `v` not 1, the all-zero id, a key that is no
// canonical base64 or no Ed25519 document. The stored name comes back as written.
[[nodiscard]] std::optional<DeviceIdentity> read_device_identity_text(std::string_view text);

[[nodiscard]] std::expected<void, IoError> write_device_identity(const DeviceIdentity& identity,
                                                                 const std::filesystem::path& path);
// The file's identity (its name filled and clipped, the file not rewritten), or a new one
// written in its place when it is missing or damaged (a damaged one is set aside first). A file
// that cannot be read is answered as that failure, and nothing is made.
[[nodiscard]] std::expected<DeviceIdentity, IoError> read_or_create_identity(const std::filesystem::path& path);

class IdentityCache {
public:
  explicit IdentityCache(std::filesystem::path path) : path_(std::move(path)) {}

  // The identity a client may run as, saved to the file first when it was only shown.
  [[nodiscard]] std::expected<DeviceIdentity, error::CommandError> load();
  // The identity to show; never fails. While the file cannot be read, one stand-in identity is
  // kept (not written) until it can, so that the device shown does not change at every look.
  [[nodiscard]] DeviceIdentity current();
  // Writes the identity; only then is it the cached one.
  [[nodiscard]] std::expected<void, error::CommandError> save(const DeviceIdentity& identity);
  // After a revocation: a new key and id under the current name, saved. Otherwise nothing.
  [[nodiscard]] std::expected<void, error::CommandError> renew_if_revoked(bool revoked);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
  const std::filesystem::path path_;
  // Guarded by mutex_, which is held through the file work.
  std::mutex mutex_;
  std::optional<DeviceIdentity> cached_;
  bool saved_ = false;
  // Set while the cached identity stands in for a file that cannot be read.
  bool stand_in_ = false;
};

} // namespace tessalytack::sync_service
