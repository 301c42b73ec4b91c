/*
 * Supplies SQL functions that search texts for a needle, prepare text for the search index and
 * derive a key or a domain from an address. The two searches share one path: argument 0 becomes a
 * prepared needle that SQLite may keep between rows, then the remaining arguments are tried in
 * order until one matches. They differ in how they compare and in what they do with invalid UTF-8:
 * one fails the call, the other folds it.
 */
#include "library_db/match_functions.hpp"

#include "base/try.hpp"
#include "db/sql_function.hpp"
#include "db/utf8.hpp"
#include "metadata/domain.hpp"
#include "url/url_key.hpp"
#include "values/contains_matcher.hpp"
#include "values/fold.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::library_db {

namespace {

// What a call builds from its needle, kept as SQLite's auxiliary data of argument 0 so a
// statement that calls the function once per row builds it once while the needle is constant.
template <typename T> struct Needle {
  // Points at SQLite's copy or at the object in `own`; moving the Needle leaves it valid, since
  // the object itself stays where it is.
  const T* value = nullptr;
  std::unique_ptr<T> own; // when SQLite would not keep it
};

// Answers nothing when argument 0 yields no text; the callers then return without setting a result
// of their own.
template <typename T, typename Build> std::optional<Needle<T>> prepared_needle(db::FunctionCall& call, Build build) {
  if (const auto* kept = call.kept<T>(0))
    return Needle<T>{kept, nullptr};
  const auto text = call.text(0);
  if (!text)
    return std::nullopt;
  call.keep(0, std::make_unique<T>(build(*text)));
  // SQLite may free the data at once; then this call keeps its own.
  if (const auto* kept = call.kept<T>(0))
    return Needle<T>{kept, nullptr};
  // The first build was handed over to SQLite and may be gone, so the needle is built a second
  // time from the same text.
  auto own = std::make_unique<T>(build(*text));
  const T* value = own.get();
  return Needle<T>{value, std::move(own)};
}

std::string_view text_of(const db::FunctionCall& call, int index) {
  return call.as_text(index).value_or(std::string_view());
}

// Arguments that are not text are skipped, so NULL columns neither match nor fail the call. The
// first match ends the loop, which leaves later arguments unchecked, even for valid UTF-8.
void contains(db::FunctionCall& call) {
  const auto matcher = prepared_needle<values::ContainsMatcher>(
      call, [](std::string_view needle) { return values::contains_matcher(needle); });
  if (!matcher)
    return;
  for (int i = 1; i < call.argument_count(); ++i) {
    if (!call.is_text(i))
      continue;
    const std::string_view value = text_of(call, i);
    if (!db::is_valid_utf8(value)) {
      call.fail("invalid UTF-8 text");
      return;
    }
    if (values::contains_match(*matcher->value, value)) {
      call.result(1);
      return;
    }
  }
  call.result(0);
}

void feed_match(db::FunctionCall& call) {
  const auto needle = prepared_needle<std::string>(call, [](std::string_view text) { return values::folded(text); });
  if (!needle)
    return;
  std::string value;
  for (int i = 1; i < call.argument_count(); ++i) {
    if (!call.is_text(i))
      continue;
    value.clear();
    // Folding writes invalid byte sequences as U+FFFD.
    values::fold_text(text_of(call, i), value);
    // Both sides are folded, so this is a plain substring search. An empty folded needle is found
    // in the first text argument; with no text argument the result stays 0.
    if (value.find(*needle->value) != std::string::npos) {
      call.result(1);
      return;
    }
  }
  call.result(0);
}

} // namespace

std::expected<void, db::DbError> register_contains(db::Connection& connection) {
  // The -1 admits any number of arguments, none included, so the count is checked before argument
  // 0 is read.
  return db::create_function(connection, "zq_contains", -1, db::FunctionFlags::Deterministic,
                             [](db::FunctionCall& call) {
                               if (call.argument_count() < 1) {
                                 call.fail("needs a needle");
                                 return;
                               }
                               contains(call);
                             });
}

std::expected<void, db::DbError> register_search_text(db::Connection& connection) {
  // Runs for every text of every bookmark the index takes, nearly none of which hold the letter:
  // those are handed back as they are, without a copy.
  return db::create_function(
      connection, "zq_search_text", 1, db::FunctionFlags::Deterministic | db::FunctionFlags::Innocuous,
      [](db::FunctionCall& call) {
        if (call.is_null(0)) {
          call.result_text("");
          return;
        }
        const std::string_view text = text_of(call, 0);
        constexpr std::string_view kSmall = "ё";
        constexpr std::string_view kCapital = "Ё";
        if (text.find(kSmall) == std::string_view::npos && text.find(kCapital) == std::string_view::npos) {
          // Only a text argument can be handed back as it is; another type goes out as its text
          // form, so that the result is text in either case.
          if (call.is_text(0))
            call.result_argument(0);
          else
            call.result_text(text);
          return;
        }
        std::string folded;
        // Each replacement is as long in UTF-8 as the letter it replaces, two bytes, so this one
        // allocation is enough.
        folded.reserve(text.size());
        for (std::size_t at = 0; at < text.size();) {
          const std::string_view rest = text.substr(at);
          if (rest.starts_with(kSmall)) {
            folded += "е";
            at += kSmall.size();
          } else if (rest.starts_with(kCapital)) {
            folded += "Е";
            at += kCapital.size();
          } else {
            // Copies a single byte, not a character: other multi-byte letters pass through piece
            // by piece and come out unchanged. "ёлка" becomes "елка".
            folded += text[at++];
          }
        }
        call.result_text(folded);
      });
}

std::expected<void, db::DbError> register_address_functions(db::Connection& connection) {
  TRY(db::create_function(connection, "zq_url_key", 1, db::FunctionFlags::Deterministic, [](db::FunctionCall& call) {
    const auto address = call.text(0);
    if (!address)
      return;
    std::string key;
    // An address for which no key can be made gives NULL instead of an empty text, so it stays
    // distinct from a real key.
    if (url::url_key_into(*address, key))
      call.result_text(key);
    else
      call.result_null();
  }));
  return db::create_function(connection, "zq_domain", 1, db::FunctionFlags::Deterministic, [](db::FunctionCall& call) {
    const auto address = call.text(0);
    if (!address)
      return;
    call.result_text(metadata::domain_of_url(*address));
  });
}

std::expected<void, db::DbError> register_feed_match(db::Connection& connection) {
  return db::create_function(connection, "zq_feed_match", -1, db::FunctionFlags::Deterministic,
                             [](db::FunctionCall& call) {
                               if (call.argument_count() < 1) {
                                 call.fail("needs a needle");
                                 return;
                               }
                               feed_match(call);
                             });
}

} // namespace tessalytack::library_db
