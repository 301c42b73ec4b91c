#include "library/search/short_words.hpp"

#include "base/try.hpp"
#include "db/id_set.hpp"
#include "db/rows.hpp"
#include "db/utf8.hpp"
#include "values/contains_matcher.hpp"

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

namespace tessalytack::library {

namespace {

// Every bookmark's five texts back to back, each ended by a NUL, with ASCII letters lower-cased
// and every other byte as stored. A written form of a needle stands in a stored text exactly when
// its lower-cased form stands here: the forms of an ASCII letter are always both of its cases, and
// lower-casing ASCII never changes a byte of a longer UTF-8 sequence.
struct LoweredTexts {
  std::string text;
  // Where each bookmark's texts begin, ascending, and the bookmark at each.
  std::vector<std::uint32_t> starts;
  std::vector<std::int64_t> ids;
  // False when a stored text is not UTF-8, which zq_contains refuses.
  bool usable = true;
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

// Only text values take part, as in zq_contains.
constexpr std::string_view kTexts =
    "SELECT id, CASE WHEN typeof(title) = 'text' THEN title END, CASE WHEN typeof(url) = 'text' THEN url END,"
    " CASE WHEN typeof(domain) = 'text' THEN domain END,"
    " CASE WHEN typeof(description) = 'text' THEN description END,"
    " CASE WHEN typeof(notes) = 'text' THEN notes END FROM bookmarks ORDER BY id";

std::expected<std::shared_ptr<const void>, db::DbError> read_texts(db::Connection& connection) {
  auto texts = std::make_shared<LoweredTexts>();
  db::CachedStatement statement = TRY(connection.prepare_cached(kTexts));
  while (TRY(statement->step())) {
    const db::Row row = statement->row();
    texts->ids.push_back(TRY(row.get<std::int64_t>(0)));
    texts->starts.push_back(static_cast<std::uint32_t>(texts->text.size()));
    for (int column = 1; column <= 5; ++column) {
      const std::optional<std::string> value = TRY(row.get<std::optional<std::string>>(column));
      if (!value)
        continue;
      if (!db::is_valid_utf8(*value) || value->find('\0') != std::string::npos)
        texts->usable = false;
      texts->text += lowered(*value);
      texts->text += '\0';
    }
  }
  // 32-bit places: past 4 GiB of text the copy is not worth keeping.
  if (texts->text.size() >= UINT32_MAX)
    texts->usable = false;
  return std::shared_ptr<const void>(std::move(texts));
}

std::size_t find_in(const std::string& text, std::string_view form, std::size_t from) {
  // glibc's memmem is much faster than a first-byte scan for the one- and two-letter needles here,
  // whose first byte ("h" of every "https") is common.
  const void* hit = memmem(text.data() + from, text.size() - from, form.data(), form.size());
  return hit == nullptr ? std::string::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// Each hit marks its bookmark and moves on to the next bookmark's texts.
void find_form(const LoweredTexts& texts, std::string_view form, std::vector<bool>& hit) {
  for (std::size_t at = find_in(texts.text, form, 0); at != std::string::npos;) {
    const auto next = std::ranges::upper_bound(texts.starts, static_cast<std::uint32_t>(at));
    hit[static_cast<std::size_t>(next - texts.starts.begin()) - 1] = true;
    if (next == texts.starts.end())
      break;
    at = find_in(texts.text, form, *next);
  }
}

constexpr std::string_view kTagged = "SELECT bt.bookmark_id FROM tags t CROSS JOIN bookmark_tags bt ON bt.tag_id = t.id"
                                     " WHERE zq_contains(?1, t.name)";

} // namespace

std::expected<std::optional<std::vector<std::int64_t>>, db::DbError> short_word_ids(db::Connection& connection,
                                                                                    std::string_view word) {
  const values::ContainsMatcher matcher = values::contains_matcher(word);
  const auto* variants = std::get_if<values::ContainsVariants>(&matcher);
  if (variants == nullptr)
    return std::nullopt;
  std::vector<std::string> forms;
  for (const std::string& form : variants->forms) {
    if (form.empty() || form.find('\0') != std::string::npos)
      return std::nullopt;
    forms.push_back(lowered(form));
  }
  std::ranges::sort(forms);
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());

  const auto kept =
      TRY(db::remembered_value(connection, "library.search.lowered_texts", [&] { return read_texts(connection); }));
  const auto& texts = *static_cast<const LoweredTexts*>(kept.get());
  if (!texts.usable)
    return std::nullopt;
  std::vector<bool> hit(texts.ids.size(), false);
  for (const std::string& form : forms)
    find_form(texts, form, hit);
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < hit.size(); ++i)
    if (hit[i])
      ids.push_back(texts.ids[i]);
  // Tag names are few: the function itself tests them.
  std::vector<std::int64_t> tagged = TRY(db::query_rows(connection, kTagged, db::column<std::int64_t>(0), word));
  if (!tagged.empty()) {
    std::ranges::sort(tagged);
    std::vector<std::int64_t> both;
    std::ranges::set_union(ids, tagged, std::back_inserter(both));
    both.erase(std::unique(both.begin(), both.end()), both.end());
    ids = std::move(both);
  }
  return ids;
}

} // namespace tessalytack::library
