/*
 * Gives each kind of store error its text by visiting the variant.
 */
#include "sync/store_error.hpp"

#include <fmt/format.h>

namespace tessalytack::sync {

namespace {

template <typename... Fs> struct Overloaded : Fs... { using Fs::operator()...; };

} // namespace

std::string StoreError::message() const {
  // There is no catch-all lambda, so a new alternative in `kind` will not compile until it has a
  // text here. Each lambda must return std::string.
  return std::visit(
      Overloaded{
          [](const db::DbError& error) { return error.message; },
          [](const NoSyncTables&) { return std::string("the library has no sync tables"); },
          [](const SyncOff&) { return std::string("sync is not turned on for this library"); },
          [](const ReplicaMismatch& m) { return fmt::format("the library is replica {}, not {}", m.stored, m.given); },
          [](const Damaged& d) { return fmt::format("damaged sync data: {}", d.detail); },
      },
      kind);
}

} // namespace tessalytack::sync
