/*
 * Saves one link on a request's terms and reports what happened to it. The address is checked
 * first, then a receipt for the request id is looked up, then the bookmark row; nothing is written
 * before that. The insert or restore, the reading-list change and the receipt share one
 * transaction, so a request id is remembered only together with its save. save_captured_link and
 * save_mcp_link open that transaction around save_link_in_transaction, and database errors pass
 * through stored() into the capture's own error type.
 */
#include "capture/capture_save.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/bookmarks/bulk.hpp"
#include "library/bookmarks/trash.hpp"
#include "metadata/domain.hpp"
#include "values/white_space.hpp"

#include <array>
#include <utility>

namespace tessalytack::capture {
namespace {

using error::ErrorCode;
using error::ErrorDetail;

// A database step whose failure becomes the capture's database failure, so that TRY can pass it on.
template <class T> std::expected<T, CaptureError> stored(std::expected<T, db::DbError>&& result) {
  if (!result)
    return std::unexpected(error::capture_error_from_sqlite(result.error()));
  // A void result has no value to move out, so success is returned empty.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

CaptureError refused(std::string message, std::string word, std::uint16_t status, ErrorCode code,
                     std::optional<ErrorDetail> detail) {
  return CaptureError{std::move(message), std::move(word), status, code, detail};
}

// Only tests the text: one that is not blank keeps its surrounding white space.
bool blank(const std::optional<std::string>& text) { return !text || values::trim_white_space(*text).empty(); }

// One row of capture_receipts. `url` is the address after the check, not as the caller sent it,
// and `outcome` is the word answered the first time.
struct Receipt {
  std::string url;
  std::int64_t bookmark_id = 0;
  std::string outcome;
};

std::expected<std::optional<Receipt>, db::DbError> find_receipt(db::Connection& connection,
                                                                std::string_view request_id) {
  // Looked up by the request id alone, so that a receipt for another address is found too and can
  // be refused as a conflict.
  return db::query_optional(
      connection, "SELECT url,bookmark_id,outcome FROM capture_receipts WHERE request_id=?1",
      [](const db::Row& row) -> std::expected<Receipt, db::DbError> {
        return Receipt{TRY(row.get<std::string>(0)), TRY(row.get<std::int64_t>(1)), TRY(row.get<std::string>(2))};
      },
      request_id);
}

std::expected<void, db::DbError> keep_receipt(db::Connection& connection, const CaptureRequest& request,
                                              std::string_view url, const CaptureOutcome& outcome) {
  // Without an id a repeat cannot be recognised; the same link sent again goes through the full
  // save.
  if (!request.request_id)
    return {};
  TRY(db::execute(connection, "INSERT INTO capture_receipts (request_id,url,bookmark_id,outcome) VALUES (?1,?2,?3,?4)",
                  *request.request_id, url, outcome.bookmark_id, outcome.outcome));
  return {};
}

// The answer to a request seen before: its first outcome and the bookmark as it is now. Writes
// nothing, the reading list included.
std::expected<CaptureOutcome, db::DbError> repeated(db::Connection& connection, const CaptureRequest& request,
                                                    Receipt receipt) {
  // `created`, `restored` and `reading_changed` stay false because this call changes nothing, even
  // when `outcome` says "created".
  CaptureOutcome outcome;
  outcome.outcome = std::move(receipt.outcome);
  outcome.bookmark_id = receipt.bookmark_id;
  // A bookmark deleted for good is no failure here: the answer then carries its id without a
  // record. Other database errors are passed on.
  auto bookmark = library::bookmark_by_id(connection, receipt.bookmark_id);
  if (bookmark)
    outcome.bookmark = std::move(*bookmark);
  else if (bookmark.error().kind != db::DbErrorKind::NoRows)
    return std::unexpected(std::move(bookmark.error()));
  // Tells how things stand now: a bookmark taken off the reading list since the first request
  // answers false.
  outcome.reading = request.reading && outcome.bookmark && outcome.bookmark->reading_at.has_value();
  return outcome;
}

// Puts the saved bookmark on the reading list when the request asks and it is not there yet.
std::expected<void, db::DbError> reading_step(db::Connection& connection, const CaptureRequest& request,
                                              CaptureOutcome& outcome) {
  if (request.reading) {
    const std::array ids{outcome.bookmark_id};
    library::BulkOutcome changed = TRY(library::bulk_change(connection, ids, records::BulkReading{true}));
    // An empty list means that nothing changed, so the bookmark from the save stays and
    // `reading_changed` remains false.
    if (!changed.changed.empty()) {
      outcome.bookmark = std::move(changed.changed.front());
      outcome.reading_changed = true;
    }
  }
  outcome.reading = request.reading && outcome.bookmark && outcome.bookmark->reading_at.has_value();
  return {};
}

library::NewBookmark new_bookmark(const CaptureRequest& request, const std::string& url,
                                  library::BookmarkSource source) {
  std::optional<std::string> picture;
  // A picture address that fails the check is dropped without failing the save.
  if (request.image_url)
    if (auto checked = library::check_web_link(*request.image_url))
      picture = std::move(*checked);
  return library::NewBookmark{
      .url = url,
      .title = blank(request.title) ? url : *request.title,
      .description = blank(request.description) ? std::nullopt : request.description,
      .image_url = std::move(picture),
      .favicon_url = std::nullopt,
      .domain = metadata::domain_of_url(url),
      .collection_id = request.collection_id,
      .tags = request.tags,
      .source = source,
  };
}

} // namespace

// The short word and the status number are left behind; the command's error is built from message,
// code and detail.
error::CommandError command_error_from_capture(const CaptureError& error) {
  return error::CommandError{error.message, error.code, error.detail};
}

// Callers go on with the returned text, not with their input: receipts and bookmarks are matched
// by it.
std::expected<std::string, CaptureError> check_capture_link(std::string_view text) {
  auto checked = library::check_web_link(text);
  if (checked)
    return std::move(*checked);
  // A refusal other than invalid_url is answered as an unsupported kind of link.
  if (checked.error() == library::WebLinkRefusal::invalid_url)
    return std::unexpected(
        refused("Not a valid link", "invalid_request", 400, ErrorCode::invalid_request, ErrorDetail::invalid_url));
  return std::unexpected(refused("Only HTTP and HTTPS links are supported", "invalid_request", 400,
                                 ErrorCode::invalid_request, ErrorDetail::unsupported_url));
}

std::expected<CaptureOutcome, CaptureError>
save_link_in_transaction(db::Connection& connection, const CaptureRequest& request, library::BookmarkSource source) {
  const std::string url = TRY(check_capture_link(request.url));
  if (request.request_id) {
    // Counted in bytes, not characters: 128 pass, 129 are refused, and so is an empty id.
    if (request.request_id->empty() || request.request_id->size() > kMaxRequestIdBytes)
      return std::unexpected(refused("Invalid request_id", "invalid_request", 400, ErrorCode::invalid_request, {}));
    // Consulted before the bookmarks, so a late repeat does not restore a bookmark that was put in
    // the trash after the first request.
    if (auto receipt = TRY(stored(find_receipt(connection, *request.request_id)))) {
      // Both sides are checked addresses, so a difference in surrounding white space is no
      // conflict.
      if (receipt->url != url)
        return std::unexpected(refused("This request_id was already used for another link", "request_id_conflict", 409,
                                       ErrorCode::conflict, {}));
      return stored(repeated(connection, request, std::move(*receipt)));
    }
  }

  struct Found {
    std::int64_t id;
    bool trashed;
  };
  // Has to come before the insert: afterwards the row is there in either case, and a new link
  // could not be told from one already saved.
  const auto found = TRY(stored(db::query_optional(
      connection, "SELECT id, deleted_at IS NOT NULL FROM bookmarks WHERE url=?1",
      [](const db::Row& row) -> std::expected<Found, db::DbError> {
        return Found{TRY(row.get<std::int64_t>(0)), TRY(row.get<bool>(1))};
      },
      url)));

  CaptureOutcome outcome;
  if (found && found->trashed) {
    // Back into the inbox, with what it had; the request's title, collection and tags stay out.
    outcome.bookmark = TRY(stored(library::restore_bookmark_row(connection, found->id, library::ToInbox::Yes)));
    outcome.restored = true;
  } else {
    // Also taken for a link that is in the library and not in the trash; `created` then stays
    // false because it comes from the lookup above.
    outcome.bookmark = TRY(stored(library::insert_bookmark(connection, new_bookmark(request, url, source))));
    outcome.created = !found;
  }
  outcome.bookmark_id = outcome.bookmark->id;
  // No row gives `created` and "created"; a trashed row gives `restored` and also "created"; a
  // live row sets neither flag and gives "existing".
  outcome.outcome = found && !found->trashed ? kOutcomeExisting : kOutcomeCreated;
  TRY(stored(reading_step(connection, request, outcome)));
  // Written last, when the outcome is settled. A failure here fails the whole save, and without a
  // rollback the bookmark would stay without its receipt.
  TRY(stored(keep_receipt(connection, request, url, outcome)));
  return outcome;
}

std::expected<CaptureOutcome, CaptureError>
save_captured_link(db::Connection& connection, const CaptureRequest& request, library::BookmarkSource source) {
  // Immediate takes SQLite's write lock at the start, so no other connection can add the same
  // address between the lookup and the insert.
  auto transaction = TRY(stored(db::Transaction::begin(connection, db::TransactionBehavior::Immediate)));
  CaptureOutcome outcome = TRY(save_link_in_transaction(connection, request, source));
  // A failed save has returned before this point, with the transaction uncommitted.
  TRY(stored(transaction.commit()));
  return outcome;
}

std::expected<CaptureOutcome, CaptureError> save_mcp_link(db::Connection& connection, std::string_view url,
                                                          std::optional<std::string_view> title,
                                                          std::string_view source_name) {
  CaptureRequest request;
  request.url = std::string(url);
  if (title)
    request.title = std::string(*title);
  auto transaction = TRY(stored(db::Transaction::begin(connection, db::TransactionBehavior::Immediate)));
  CaptureOutcome outcome = TRY(save_link_in_transaction(connection, request, library::BookmarkSource::mcp));
  if (outcome.created) {
    // new_bookmark does not set the source name, hence this second write, in the same transaction
    // so that the bookmark is not seen without it.
    TRY(stored(
        db::execute(connection, "UPDATE bookmarks SET source_name=?1 WHERE id=?2", source_name, outcome.bookmark_id)));
    // Read again because the record in `outcome` dates from before the update.
    outcome.bookmark = TRY(stored(library::bookmark_by_id(connection, outcome.bookmark_id)));
  }
  TRY(stored(transaction.commit()));
  return outcome;
}

// Writes nothing and keeps no receipt; `restored` and both reading flags stay false.
CaptureOutcome created_outcome(records::Bookmark bookmark) {
  CaptureOutcome outcome;
  // Read before the record is moved from on the next line.
  outcome.bookmark_id = bookmark.id;
  outcome.bookmark = std::move(bookmark);
  outcome.outcome = kOutcomeCreated;
  outcome.created = true;
  return outcome;
}

} // namespace tessalytack::capture
