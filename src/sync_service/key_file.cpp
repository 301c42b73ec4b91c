/*
 * Turns the library key into a small JSON record and back, and hands it out only when the stored
 * account allows it. A read can itself change the disk: it sets aside a record that yields no key,
 * and writes the caller's account into one that names none. Removal checks the account as well,
 * then renames the file. Nothing here takes a lock, so the caller must keep these steps from
 * overlapping.
 */
#include "sync_service/key_file.hpp"

#include "base/diag.hpp"
#include "base/try.hpp"
#include "library_state/state_files.hpp"
#include "sync/protocol/base64.hpp"
#include "sync_service/state_file.hpp"

#include <cstdio>

namespace tessalytack::sync_service {

namespace {

struct StoredKey {
  std::uint32_t v = 1;
  std::optional<std::string> account{};
  std::uint32_t epoch = 0;
  std::string key{};
};

constexpr auto json_form(std::type_identity<StoredKey>) {
  using S = StoredKey;
  using records::field;
  return records::record<S>("StoredKey", field("v", &S::v), field("account", &S::account), field("epoch", &S::epoch),
                            field("key", &S::key))
      .refusing_repeated_keys();
}

} // namespace

std::string key_file_text(std::string_view account, const sync::EpochKey& key) {
  return state_file_text(StoredKey{1, std::string(account), key.epoch, sync::base64_text(key.key)});
}

std::filesystem::path removed_key_file_path(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("json.removed");
}

std::expected<KeyFileRead, IoError> read_key_file(const std::filesystem::path& path, std::string_view account) {
  const auto read = TRY(library_state::read_file_if_exists(path));
  if (!read)
    return KeyFileRead{};
  auto stored = read_state_text<StoredKey>(*read);
  // Stays empty both when the text is no such record and when its key does not decode to exactly
  // 32 bytes, so one branch handles both.
  std::optional<sync::LibraryKey> key;
  if (stored)
    if (auto decoded = sync::decode_base64_array<32>(stored->key))
      key = *decoded;
  if (!key) {
    diag("Sync's library key file doesn't read; it is set aside and the key asked for again");
    library_state::set_aside_state_file(path);
    return KeyFileRead{.key = std::nullopt, .set_aside = true};
  }
  const sync::EpochKey found{*key, stored->epoch};
  if (!stored->account) {
    // A failed write is only logged: the key is still returned, and as long as the file names no
    // account, a later read tries again.
    if (auto claimed = write_key_file(path, account, found); !claimed)
      diag("Sync could not write the account into its key file yet: {}", claimed.error().describe());
    return KeyFileRead{.key = found};
  }
  if (*stored->account == account)
    return KeyFileRead{.key = found};
  return KeyFileRead{};
}

std::expected<void, IoError> write_key_file(const std::filesystem::path& path, std::string_view account,
                                            const sync::EpochKey& key) {
  return library_state::write_file_atomically(path, key_file_text(account, key));
}

std::expected<void, IoError> remove_key_file(const std::filesystem::path& path, std::string_view account) {
  const auto read = TRY(library_state::read_file_if_exists(path));
  if (!read)
    return {};
  const auto stored = read_state_text<StoredKey>(*read);
  // A record without an account passes this check, so whichever account asks can remove it.
  if (!stored || (stored->account && *stored->account != account))
    return {};
  std::error_code error;
  std::filesystem::rename(path, removed_key_file_path(path), error);
  // A file that vanished since the read counts as removed.
  if (error && error != std::errc::no_such_file_or_directory)
    return std::unexpected(IoError{error, path});
  return {};
}

} // namespace tessalytack::sync_service
