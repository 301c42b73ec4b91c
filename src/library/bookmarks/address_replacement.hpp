// Accepting the new addresses that link checks found for moved pages, as one change the person
// can take back. Blocking pool only, with the connection lock and then the journal lock held.
#pragma once

#include "db/connection.hpp"
#include "library/journal/undo_journal.hpp"
#include "library/undo/journaled.hpp"
#include "records/json_form.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessalytack::library {

struct ReplaceAddressesResult {
  std::uint32_t replaced = 0;
  std::uint32_t skipped = 0;
  // The new address when exactly one bookmark took one.
  std::optional<std::string> address;
  // The journal entry to hand to undo; none when nothing changed.
  std::optional<std::int64_t> command;
};

constexpr auto json_form(std::type_identity<ReplaceAddressesResult>) {
  using records::field;
  using R = ReplaceAddressesResult;
  return records::record<R>("ReplaceAddressesResult", field("replaced", &R::replaced), field("skipped", &R::skipped),
                            field("address", &R::address), field("command", &R::command));
}

struct JournaledReplace {
  // The replaced bookmarks as they are now.
  Journaled journaled;
  std::uint64_t skipped = 0;
};

// The bookmarks are read before, the addresses replaced in one transaction, and what changed is
// recorded as one "replace" entry.
[[nodiscard]] std::expected<JournaledReplace, db::DbError>
journaled_replace_addresses(UndoJournal& journal, db::Connection& connection, std::span<const std::int64_t> ids);

struct AddressReplacement {
  ReplaceAddressesResult answer;
  // To announce once both locks are let go.
  std::vector<records::Bookmark> bookmarks;
};

// The work of the replace command inside its locks: the journaled replacement and its answer.
[[nodiscard]] std::expected<AddressReplacement, db::DbError>
replace_addresses(UndoJournal& journal, db::Connection& connection, std::span<const std::int64_t> ids);

} // namespace tessalytack::library
