#include "sync/replica.hpp"

#include "base/try.hpp"
#include "base/hex_digit.hpp"
#include "db/rows.hpp"
#include "sync/capture.hpp"

#include <fmt/format.h>

namespace tessalytack::sync {

namespace {

template <typename T> std::expected<T, StoreError> from_db(std::expected<T, db::DbError> result) {
  if (!result)
    return std::unexpected(StoreError{std::move(result).error()});
  return std::move(*result);
}

std::expected<void, StoreError> from_db(std::expected<void, db::DbError> result) {
  if (!result)
    return std::unexpected(StoreError{std::move(result).error()});
  return {};
}

} // namespace

std::expected<ReplicaId, std::string> ReplicaId::parse(std::string_view text) {
  std::string_view rest = text;
  if (rest.size() >= 9 && (rest.substr(0, 9) == "urn:uuid:" || rest.substr(0, 9) == "URN:UUID:"))
    rest.remove_prefix(9);
  else if (rest.size() == 38 && rest.front() == '{' && rest.back() == '}')
    rest = rest.substr(1, 36);
  const bool hyphenated = rest.size() == 36;
  if (!hyphenated && rest.size() != 32)
    return std::unexpected(fmt::format("invalid length: expected 32 or 36 characters, found {}", rest.size()));
  ReplicaId id;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (rest[i] != '-')
        return std::unexpected(fmt::format("invalid group separator: expected `-`, found `{}` at {}", rest[i], i + 1));
      continue;
    }
    const int value = hex_digit_value(rest[i]);
    if (value < 0)
      return std::unexpected(fmt::format("invalid character: expected [0-9a-fA-F-], found `{}` at {}", rest[i], i + 1));
    id.bytes[digit / 2] = static_cast<std::uint8_t>(id.bytes[digit / 2] | (digit % 2 == 0 ? value << 4 : value));
    ++digit;
  }
  return id;
}

std::string ReplicaId::text() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::expected<std::optional<ReplicaId>, StoreError> read_replica(db::Connection& connection) {
  const bool has_tables = TRY(from_db(db::query_value<bool>(
      connection, "SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'sync_meta')")));
  if (!has_tables)
    return std::nullopt;
  const auto text = TRY(from_db(
      db::query_optional(connection, "SELECT value FROM sync_meta WHERE key = 'replica'", db::column<std::string>(0))));
  if (!text)
    return std::nullopt;
  auto id = ReplicaId::parse(*text);
  if (!id)
    return std::unexpected(StoreError{Damaged{std::move(id).error()}});
  return *id;
}

std::expected<std::optional<std::int64_t>, StoreError> local_origin_id(db::Connection& connection) {
  const auto replica = TRY(read_replica(connection));
  if (!replica)
    return std::nullopt;
  return from_db(db::query_optional(connection, "SELECT id FROM sync_origins WHERE origin = ?1",
                                    db::column<std::int64_t>(0), replica->text()));
}

std::expected<void, StoreError> attach_capture(db::Connection& connection) {
  const auto origin = TRY(local_origin_id(connection));
  const CaptureStart start = origin ? CaptureStart{*origin, true} : CaptureStart{0, false};
  return from_db(register_capture_functions(connection, start));
}

} // namespace tessalytack::sync
