#include "sync_service/identity.hpp"

#include "archive/library_archive.hpp"
#include "base/trim.hpp"
#include "library_state/state_files.hpp"
#include "sync/crypto/device_key.hpp"
#include "sync/protocol/base64.hpp"
#include "sync/session/session.hpp"
#include "sync_service/state_file.hpp"
#include "sync_service/state_records.hpp"
#include "values/uid.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tessalytack::sync_service {

namespace {

struct IdentityFile {
  std::uint32_t v = 1;
  sync::Uuid device{};
  std::string key{};
  std::string name{};
};

constexpr auto json_form(std::type_identity<IdentityFile>) {
  using F = IdentityFile;
  using records::field;
  return records::record<F>("IdentityFile", field("v", &F::v), field("device", &F::device), field("key", &F::key),
                            field("name", &F::name))
      .refusing_repeated_keys();
}

[[noreturn]] void random_source_failed() {
  std::fputs("the system random source works\n", stderr);
  std::abort();
}

DeviceIdentity with_shown_name(DeviceIdentity identity) {
  identity.name = device_name_or_computer_name(identity.name);
  return identity;
}

} // namespace

std::string device_name_or_computer_name(std::string_view name) {
  // A blank name falls back to the computer's name, and both are clipped: "  Desk " gives "Desk".
  const std::string_view trimmed = trim_ascii_space(name);
  return sync::clip_device_name(trimmed.empty() ? archive::computer_name() : std::string(trimmed));
}

DeviceIdentity new_device_identity(std::string_view name) {
  auto key = sync::crypto::generate_device_key(sync::crypto::system_random());
  if (!key)
    random_source_failed();
  return DeviceIdentity{std::move(*key), device_name_or_computer_name(name),
                        *sync::Uuid::parse(values::random_uuid_v4())};
}

std::string device_identity_text(const DeviceIdentity& identity) {
  return state_file_text(IdentityFile{1, identity.device, sync::base64_text(identity.key), identity.name});
}

std::optional<DeviceIdentity> read_device_identity_text(std::string_view text) {
  auto file = read_state_text<IdentityFile>(text);
  // A refusal here makes read_or_create_identity set the file aside and create a new identity, so
  // another version number or a default id costs the device its old identity.
  if (!file || file->v != 1 || file->device == sync::Uuid{})
    return std::nullopt;
  auto key = sync::decode_base64(file->key);
  if (!key || !sync::crypto::load_device_key(*key))
    return std::nullopt;
  return DeviceIdentity{std::move(*key), std::move(file->name), file->device};
}

std::expected<void, IoError> write_device_identity(const DeviceIdentity& identity, const std::filesystem::path& path) {
  return library_state::write_file_atomically(path, device_identity_text(identity));
}

std::expected<DeviceIdentity, IoError> read_or_create_identity(const std::filesystem::path& path) {
  // A read error returns at once, before anything is set aside or written; only a missing file or
  // refused content leads to a new identity.
  const auto read = TRY(library_state::read_file_if_exists(path));
  if (read) {
    if (auto identity = read_device_identity_text(*read))
      return with_shown_name(std::move(*identity));
    library_state::set_aside_state_file(path);
  }
  DeviceIdentity made = new_device_identity("");
  TRY(write_device_identity(made, path));
  return made;
}

std::expected<DeviceIdentity, error::CommandError> IdentityCache::load() {
  const std::lock_guard lock(mutex_);
  if (cached_ && saved_)
    return *cached_;
  // An identity already shown by current is written now, so the client runs as the one that was
  // shown. If a file has appeared meanwhile, the file wins through read_or_create_identity below.
  if (cached_ && !stand_in_) {
    DeviceIdentity shown = std::move(*cached_);
    cached_.reset();
    stand_in_ = false;
    const auto read = library_state::read_file_if_exists(path_);
    if (read && !read->has_value()) {
      if (auto written = write_device_identity(shown, path_); !written)
        return std::unexpected(error::error_from_io(written.error()));
      cached_ = shown;
      saved_ = true;
      return shown;
    }
  }
  auto identity = read_or_create_identity(path_);
  if (!identity)
    return std::unexpected(error::error_from_io(identity.error()));
  cached_ = *identity;
  saved_ = true;
  stand_in_ = false;
  return std::move(*identity);
}

DeviceIdentity IdentityCache::current() {
  const std::lock_guard lock(mutex_);
  if (cached_ && !stand_in_)
    return *cached_;
  const auto read = library_state::read_file_if_exists(path_);
  if (read && !read->has_value()) {
    // Shown only: it is written when a client first runs as it.
    if (!cached_)
      cached_ = new_device_identity("");
    stand_in_ = false;
    saved_ = false;
    return *cached_;
  }
  if (read) {
    if (auto identity = read_or_create_identity(path_)) {
      cached_ = std::move(*identity);
      saved_ = true;
      stand_in_ = false;
      return *cached_;
    }
  }
  // The file is there but cannot be read: one stand-in for as long as that lasts.
  if (!cached_) {
    cached_ = new_device_identity("");
    saved_ = false;
    stand_in_ = true;
  }
  return *cached_;
}

std::expected<void, error::CommandError> IdentityCache::save(const DeviceIdentity& identity) {
  const std::lock_guard lock(mutex_);
  // The cache changes only after the write succeeds, so a failed save leaves the previous identity
  // in use.
  if (auto written = write_device_identity(identity, path_); !written)
    return std::unexpected(error::error_from_io(written.error()));
  cached_ = identity;
  saved_ = true;
  stand_in_ = false;
  return {};
}

std::expected<void, error::CommandError> IdentityCache::renew_if_revoked(bool revoked) {
  if (!revoked)
    return {};
  // The name carries over while key and id are new. current and save each take the lock, so it is
  // not held here.
  const std::string name = current().name;
  return save(new_device_identity(name));
}

} // namespace tessalytack::sync_service
