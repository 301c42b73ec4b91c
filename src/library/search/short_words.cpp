#include "library/search/short_words.hpp"

#include "base/diag.hpp"
#include "base/try.hpp"
#include "db/connection_options.hpp"
#include "db/file_facts.hpp"
#include "db/id_set.hpp"
#include "db/rows.hpp"
#include "db/utf8.hpp"
#include "io/runtime.hpp"
#include "values/contains_matcher.hpp"
#include "values/id_text.hpp"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessalytack::library {

namespace {

// Every bookmark's five texts back to back, each ended by a NUL, with ASCII letters lower-cased
// and every other byte as stored. A written form of a needle stands in a stored text exactly when
// its lower-cased form stands here: the forms of an ASCII letter are always both of its cases, and
// lower-casing ASCII never changes a byte of a longer UTF-8 sequence. The domain is left out where
// the lowered address holds it already (as nearly always): whatever stands in it stands there too.
struct LoweredBase {
  std::string text;
  // Where each bookmark's texts begin, ascending, and the bookmark at each (ascending too, in 32
  // bits: the table numbers its rows from 1, and a copy with an id past that is not used).
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> ids;
  // Per bookmark, which of the marked bytes (kMarked) its lowered texts hold, one bit each: a
  // one-letter word is answered from these few bytes per bookmark, where finding it in the texts
  // would touch a line of memory in every bookmark (nearly all hold an "h" or a "t").
  std::vector<std::uint64_t> marks;
};

// The base as read once, and the bookmarks written on this connection since: their places in the
// base no longer count, and their texts as they are now stand apart, each on its own.
struct LoweredTexts {
  std::shared_ptr<const LoweredBase> base;
  // One bit per place in the base, as in a search's hits, so the two are put together a word at
  // a time.
  std::vector<std::uint64_t> stale;
  std::vector<std::pair<std::int64_t, std::string>> since;
  // False when a stored text is not UTF-8, which zq_contains refuses, or an id does not fit.
  bool usable = true;
};

// Bit sets over the places of the base, 64 places a word.
std::size_t bit_words(std::size_t places) { return (places + 63) / 64; }
void set_bit(std::vector<std::uint64_t>& bits, std::size_t place) {
  bits[place >> 6] |= std::uint64_t{1} << (place & 63);
}

// Past one row in this many written since the base was read, it is read again whole.
constexpr std::size_t kMostRowsApart = 20;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void append_lowered(std::string_view text, std::string& out) {
  const auto at = static_cast<std::ptrdiff_t>(out.size());
  out += text;
  std::transform(out.begin() + at, out.end(), out.begin() + at, ascii_lower);
}

// The 64 lowered ASCII bytes that a bookmark's marks tell, one bit each: the letters, the digits
// and the punctuation that titles and addresses hold. A one-letter word of any other byte is
// looked for in the texts, which seldom hold it.
constexpr std::string_view kMarked = "abcdefghijklmnopqrstuvwxyz0123456789 !\"#$%&'()*+,-./:;<=>?@[]_|~";
static_assert(kMarked.size() == 64);

// Each byte's bit among the marks, or 64 for a byte without one.
constexpr std::array<std::uint8_t, 256> kMarkBit = [] {
  std::array<std::uint8_t, 256> bits{};
  bits.fill(64);
  for (std::size_t at = 0; at < kMarked.size(); ++at)
    bits[static_cast<unsigned char>(kMarked[at])] = static_cast<std::uint8_t>(at);
  return bits;
}();

// append_lowered that also marks in `marks` the marked bytes of what it appends: one pass over
// the bytes, as a read of every bookmark's texts wants.
void append_lowered(std::string_view text, std::string& out, std::uint64_t& marks) {
  const std::size_t at = out.size();
  out.resize(at + text.size());
  char* to = out.data() + at;
  for (const char c : text) {
    const char low = ascii_lower(c);
    const unsigned bit = kMarkBit[static_cast<unsigned char>(low)];
    // Without a branch: a byte without a bit marks nothing.
    marks |= std::uint64_t{bit < 64} << (bit & 63);
    *to++ = low;
  }
}

std::string lowered(std::string_view text) {
  std::string out;
  append_lowered(text, out);
  return out;
}

// Only text values take part, as in zq_contains: read_rows leaves out every other value.
constexpr std::string_view kColumns = "SELECT id, title, url, domain, description, notes FROM bookmarks";

constexpr int kUrlColumn = 2;
constexpr int kDomainColumn = 3;

// Whether `text` lowered stands in `lowered_in`, which is lowered already; `scratch` takes the
// lowered text.
bool holds_lowered(std::string_view lowered_in, std::string_view text, std::string& scratch) {
  if (text.empty())
    return true;
  if (text.size() > lowered_in.size())
    return false;
  scratch.clear();
  append_lowered(text, scratch);
  return memmem(lowered_in.data(), lowered_in.size(), scratch.data(), scratch.size()) != nullptr;
}

// Reads the rows of `sql` (kColumns and a tail) and hands each id with its lowered texts and
// their marks to `row`; answers whether every text was UTF-8 without NUL.
template <typename Row> std::expected<bool, db::DbError> read_rows(db::Connection& connection, const std::string& sql,
                                                                   Row&& row, const std::string* ids = nullptr) {
  db::CachedStatement statement = TRY(connection.prepare_cached(sql));
  if (ids != nullptr)
    TRY(statement->bind(1, *ids));
  bool usable = true;
  std::string texts;
  std::string domain;
  while (TRY(statement->step())) {
    const db::Row current = statement->row();
    texts.clear();
    std::uint64_t marks = 0;
    std::string_view url;
    for (int column = 1; column <= 5; ++column) {
      const std::optional<std::string_view> value = TRY(current.text_bytes(column));
      if (!value)
        continue;
      usable = usable && db::is_valid_utf8(*value) && value->find('\0') == std::string_view::npos;
      if (column == kDomainColumn && holds_lowered(url, *value, domain))
        continue;
      const std::size_t at = texts.size();
      append_lowered(*value, texts, marks);
      texts += '\0';
      if (column == kUrlColumn)
        url = std::string_view(texts).substr(at, value->size());
    }
    row(TRY(current.get<std::int64_t>(0)), texts, marks);
  }
  return usable;
}

// Past this the copy grows as it is read instead of being reserved.
constexpr std::int64_t kMostReserved = std::int64_t{256} << 20;

// More than the texts of the bookmarks can take: the file's pages hold them and more. Reserved
// at once, the copy is written once where growing it would copy and touch it again at every
// doubling; what it does not use is never touched, so it takes no memory.
std::expected<std::size_t, db::DbError> most_text_bytes(db::Connection& connection) {
  const auto pages = TRY(db::query_value<std::int64_t>(connection, "PRAGMA page_count"));
  const auto page_size = TRY(db::query_value<std::int64_t>(connection, "PRAGMA page_size"));
  return static_cast<std::size_t>(std::clamp<std::int64_t>(pages * page_size, 0, kMostReserved));
}

// A connection of its own on the library's file, for a read of every bookmark: its calls take no
// lock each, it reads while the library connection serves others, and the library connection's
// cache keeps the pages the next pages and searches read instead of filling up with every row.
// Its read has begun (without reading the schema yet, which its thread does), so that it sees
// the library as it stands now. Only where it sees what the library connection sees: no
// transaction of the library connection is open (the caller holds it, so none begins), and the
// file at the library's path is still the one the connection has open.
std::optional<db::Connection> reader_beside(db::Connection& connection) {
  if (connection.in_transaction())
    return std::nullopt;
  const std::optional<std::filesystem::path> file = db::main_file(connection);
  if (!file || db::file_has_moved(connection))
    return std::nullopt;
  auto reader = db::Connection::open(*file, db::OpenMode::ReadOnlyOneThread);
  if (!reader || !reader->execute_batch("BEGIN") || !db::query_value<std::int64_t>(*reader, "PRAGMA schema_version") ||
      db::file_has_moved(connection))
    return std::nullopt;
  return std::move(*reader);
}

// A read of every bookmark, on a reader beside whose read began while the library connection was
// held, so that it reads the library as it stood at `stamp`; or on the library connection itself,
// which only the holder of the connection reads. The blocking pool reads on the reader beside;
// whoever needs the copy first reads it itself if the pool has not begun, or waits for the rest.
struct BaseRead {
  std::optional<db::Connection> reader;
  db::ReadStamp stamp;
  std::size_t reserve = 0;
  std::mutex mutex;
  std::condition_variable read_ended;
  // Under the mutex; the reader belongs to whoever began.
  bool begun = false;
  std::optional<std::expected<std::shared_ptr<LoweredBase>, db::DbError>> read;
  // False when a stored text is not UTF-8 or holds a NUL.
  bool usable = true;
};

// Begins a read of every bookmark; the caller holds the connection. Outside a transaction,
// whatever was noted as written before is in it.
std::expected<std::shared_ptr<BaseRead>, db::DbError> begin_base_read(db::Connection& connection) {
  auto read = std::make_shared<BaseRead>();
  // A read inside a transaction is not kept (a rollback would take back what it saw): what was
  // noted stays for the copy that is.
  if (!connection.in_transaction()) {
    read->stamp = TRY(db::read_stamp(connection));
    (void)db::take_touched_ids(connection);
  }
  read->reader = reader_beside(connection);
  read->reserve = TRY(most_text_bytes(connection));
  return read;
}

std::expected<std::shared_ptr<LoweredBase>, db::DbError> read_base(db::Connection& connection, std::size_t reserve,
                                                                   bool& usable) {
  auto base = std::make_shared<LoweredBase>();
  base->text.reserve(reserve);
  bool ids_fit = true;
  usable = TRY(read_rows(connection, std::string(kColumns) + " ORDER BY id",
                         [&](std::int64_t id, const std::string& texts, std::uint64_t marks) {
                           ids_fit = ids_fit && id >= 0 && id <= UINT32_MAX;
                           base->ids.push_back(static_cast<std::uint32_t>(id));
                           base->starts.push_back(static_cast<std::uint32_t>(base->text.size()));
                           base->marks.push_back(marks);
                           base->text += texts;
                         }));
  // An id written by hand past 32 bits leaves the words to SQL.
  usable = usable && ids_fit;
  return base;
}

// Reads unless the read was begun already; `library` is the library connection when the caller
// holds it, which a read without a reader beside needs.
void read_once(BaseRead& read, db::Connection* library) {
  {
    const std::scoped_lock lock(read.mutex);
    if (read.begun || (!read.reader && library == nullptr))
      return;
    read.begun = true;
  }
  bool usable = true;
  auto done = read_base(read.reader ? *read.reader : *library, read.reserve, usable);
  // Its read ends with it.
  read.reader.reset();
  {
    const std::scoped_lock lock(read.mutex);
    read.read = std::move(done);
    read.usable = usable;
  }
  read.read_ended.notify_all();
}

// The copy that `read` reads, read here unless it was begun, else waited for; the caller holds
// the connection.
std::expected<std::shared_ptr<LoweredBase>, db::DbError> finish_base_read(db::Connection& connection, BaseRead& read,
                                                                          bool& usable) {
  const bool beside = read.reader.has_value();
  read_once(read, &connection);
  std::unique_lock lock(read.mutex);
  read.read_ended.wait(lock, [&] { return read.read.has_value(); });
  if (*read.read) {
    // 32-bit places: past 4 GiB of text the copy is not worth keeping.
    usable = read.usable && (**read.read)->text.size() < UINT32_MAX;
    return **read.read;
  }
  if (!beside)
    return std::unexpected(read.read->error());
  // Whatever keeps the reader beside from answering, the library connection answers the same.
  lock.unlock();
  BaseRead again;
  again.reserve = read.reserve;
  return finish_base_read(connection, again, usable);
}

// The kept form of a copy read whole.
std::shared_ptr<const void> whole_texts(std::shared_ptr<LoweredBase> base, bool usable) {
  auto texts = std::make_shared<LoweredTexts>();
  texts->stale.assign(bit_words(base->ids.size()), 0);
  texts->usable = usable;
  texts->base = std::move(base);
  return std::shared_ptr<const void>(std::move(texts));
}

std::expected<std::shared_ptr<const void>, db::DbError> read_texts(db::Connection& connection) {
  const std::shared_ptr<BaseRead> read = TRY(begin_base_read(connection));
  bool usable = true;
  std::shared_ptr<LoweredBase> base = TRY(finish_base_read(connection, *read, usable));
  return whole_texts(std::move(base), usable);
}

// The kept texts with the rows this connection wrote since read again.
std::expected<std::shared_ptr<const void>, db::DbError> refresh_texts(db::Connection& connection,
                                                                      const std::shared_ptr<const void>& kept) {
  const auto& old = *static_cast<const LoweredTexts*>(kept.get());
  std::optional<std::vector<std::int64_t>> touched = db::take_touched_ids(connection);
  if (!touched || old.since.size() + touched->size() > old.base->ids.size() / kMostRowsApart + 100)
    return read_texts(connection);
  if (touched->empty())
    return kept;
  std::ranges::sort(*touched);
  touched->erase(std::unique(touched->begin(), touched->end()), touched->end());
  auto texts = std::make_shared<LoweredTexts>(old);
  for (const std::int64_t id : *touched)
    if (const auto at = std::ranges::lower_bound(texts->base->ids, id); at != texts->base->ids.end() && *at == id)
      set_bit(texts->stale, static_cast<std::size_t>(at - texts->base->ids.begin()));
  std::erase_if(texts->since, [&](const auto& row) { return std::ranges::binary_search(*touched, row.first); });
  const std::string list = values::ids_to_json(*touched);
  const bool usable = TRY(read_rows(
      connection, std::string(kColumns) + " WHERE id IN (SELECT value FROM json_each(?1))",
      [&](std::int64_t id, const std::string& row, std::uint64_t) { texts->since.emplace_back(id, row); }, &list));
  texts->usable = texts->usable && usable;
  return std::shared_ptr<const void>(std::move(texts));
}

#if defined(__SSE2__)
// The first place from `from` on where `form` (two bytes or more) stands. Sixteen places are
// tested at once for the form's first two bytes, which the texts rarely hold side by side even
// where the first alone is common (the "h" of every "https"); glibc's memmem steps through a
// two-byte needle one byte at a time.
std::size_t find_pair(std::string_view text, std::string_view form, std::size_t from) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  const __m128i first = _mm_set1_epi8(form[0]);
  const __m128i second = _mm_set1_epi8(form[1]);
  std::size_t at = from;
  for (; at + 17 <= size; at += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, first), _mm_cmpeq_epi8(next, second))));
    while (mask != 0) {
      const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (place + form.size() <= size && std::memcmp(data + place, form.data(), form.size()) == 0)
        return place;
      mask &= mask - 1;
    }
  }
  const void* hit = at < size ? memmem(data + at, size - at, form.data(), form.size()) : nullptr;
  return hit == nullptr ? std::string::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - data);
}
#endif

std::size_t find_in(std::string_view text, std::string_view form, std::size_t from) {
#if defined(__SSE2__)
  if (form.size() >= 2)
    return find_pair(text, form, from);
#endif
  // glibc's memmem is much faster than a first-byte scan for the one-letter needles here.
  const void* hit = memmem(text.data() + from, text.size() - from, form.data(), form.size());
  return hit == nullptr ? std::string::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// The bookmark whose texts hold place `at`, at or after bookmark `from`: hits come in order, most
// of them a few bookmarks on, so the search gallops from the last one instead of halving all.
std::size_t holder(const std::vector<std::uint32_t>& starts, std::size_t from, std::size_t at) {
  std::size_t step = 1;
  while (from + step < starts.size() && starts[from + step] <= at)
    step *= 2;
  const auto begin = starts.begin() + static_cast<std::ptrdiff_t>(from + step / 2);
  const auto end = starts.begin() + static_cast<std::ptrdiff_t>(std::min(from + step, starts.size()));
  return static_cast<std::size_t>(std::upper_bound(begin, end, static_cast<std::uint32_t>(at)) - starts.begin()) - 1;
}

// Each hit marks its bookmark and moves on to the next bookmark's texts.
void find_form(const LoweredBase& base, std::string_view form, std::vector<std::uint64_t>& hit) {
  if (const unsigned bit = kMarkBit[static_cast<unsigned char>(form[0])]; form.size() == 1 && bit < 64) {
    for (std::size_t i = 0; i < base.marks.size(); ++i)
      hit[i >> 6] |= ((base.marks[i] >> bit) & 1) << (i & 63);
    return;
  }
  std::size_t index = 0;
  for (std::size_t at = find_in(base.text, form, 0); at != std::string::npos;) {
    index = holder(base.starts, index, at);
    set_bit(hit, index);
    if (index + 1 == base.starts.size())
      break;
    at = find_in(base.text, form, base.starts[index + 1]);
  }
}

constexpr std::string_view kTagged = "SELECT bt.bookmark_id FROM tags t CROSS JOIN bookmark_tags bt ON bt.tag_id = t.id"
                                     " WHERE zq_contains(?1, t.name)";

// Adds the few ids of `more` (any order) to the ascending, distinct `ids` in place, from the back,
// keeping them ascending and distinct. `ids` has room for them already: a one-letter word matches
// nearly every bookmark, and a second list of all of them per search would be memory that each
// thread serving searches touches fresh.
void add_ids(std::vector<std::int64_t>& ids, std::vector<std::int64_t> more) {
  if (more.empty())
    return;
  std::ranges::sort(more);
  std::size_t from = ids.size();
  std::size_t left = more.size();
  ids.resize(ids.size() + more.size());
  for (std::size_t to = ids.size(); left > 0;)
    ids[--to] = from > 0 && ids[from - 1] > more[left - 1] ? ids[--from] : more[--left];
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

constexpr std::string_view kKey = "library.search.lowered_texts";

// Keeps the copy that a read begun ahead reads, once it is read, as of when it began; the writes
// since are then read again as after any other read.
std::expected<void, db::DbError> take_in_read_ahead(db::Connection& connection) {
  if (connection.in_transaction())
    return {};
  const auto ahead = std::static_pointer_cast<BaseRead>(db::under_way(connection, kKey));
  if (!ahead)
    return {};
  db::set_under_way(connection, kKey, nullptr);
  bool usable = true;
  std::shared_ptr<LoweredBase> base = TRY(finish_base_read(connection, *ahead, usable));
  db::remember_value(connection, kKey, ahead->stamp, whole_texts(std::move(base), usable));
  return {};
}

std::expected<std::shared_ptr<const void>, db::DbError> kept_texts(db::Connection& connection) {
  TRY(take_in_read_ahead(connection));
  return db::remembered_value(
      connection, kKey, [&] { return read_texts(connection); },
      [&](const std::shared_ptr<const void>& old) { return refresh_texts(connection, old); });
}

} // namespace

bool short_words_kept(db::Connection& connection) {
  return db::has_remembered(connection, kKey) || db::under_way(connection, kKey) != nullptr;
}

std::expected<void, db::DbError> read_short_words_ahead(db::Connection& connection, const RunElsewhere& run,
                                                        WithoutReader without_reader) {
  if (connection.in_transaction() || short_words_kept(connection))
    return {};
  const std::shared_ptr<BaseRead> read = TRY(begin_base_read(connection));
  if (!read->reader) {
    if (without_reader == WithoutReader::leave)
      return {};
    // No reader beside sees what the connection sees: read here, as the first short word would.
    db::set_under_way(connection, kKey, read);
    return take_in_read_ahead(connection);
  }
  db::set_under_way(connection, kKey, read);
  run([read] { read_once(*read, nullptr); });
  return {};
}

RunElsewhere blocking_pool_here() {
  io::Runtime* runtime = io::Runtime::here();
  if (runtime == nullptr)
    return [](std::move_only_function<void()>) {};
  return [runtime](std::move_only_function<void()> work) { runtime->run_blocking(std::move(work)); };
}

void read_short_words_ahead(const std::shared_ptr<library_db::DbState>& state) {
  state->steps().run([state] {
    // Not a use of the library: the idle release counts from the person's last call.
    auto connection = state->conn_unwatched();
    if (!connection)
      return;
    // Read on the connection itself, the copy would hold up the first page: that one reads it
    // once it has gone out.
    if (auto begun = read_short_words_ahead(**connection, blocking_pool_here(), WithoutReader::leave); !begun)
      diag("The copy for short search words was not read ahead: {}", begun.error().message);
  });
}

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

  const auto kept = TRY(kept_texts(connection));
  const auto& texts = *static_cast<const LoweredTexts*>(kept.get());
  if (!texts.usable)
    return std::nullopt;
  const LoweredBase& base = *texts.base;
  std::vector<std::uint64_t> hit(bit_words(base.ids.size()), 0);
  for (const std::string& form : forms)
    find_form(base, form, hit);
  std::size_t found = 0;
  for (std::size_t at = 0; at < hit.size(); ++at) {
    hit[at] &= ~texts.stale[at];
    found += static_cast<std::size_t>(std::popcount(hit[at]));
  }
  std::vector<std::int64_t> apart;
  for (const auto& [id, row] : texts.since)
    if (std::ranges::any_of(forms, [&](const std::string& form) { return find_in(row, form, 0) != std::string::npos; }))
      apart.push_back(id);
  // Tag names are few: the function itself tests them.
  std::vector<std::int64_t> tagged = TRY(db::query_rows(connection, kTagged, db::column<std::int64_t>(0), word));
  // Sized once for every id it can take, in the connection's spare list where it has the room.
  std::vector<std::int64_t> ids = db::take_spare_ids(connection);
  ids.reserve(found + apart.size() + tagged.size());
  for (std::size_t at = 0; at < hit.size(); ++at)
    for (std::uint64_t bits = hit[at]; bits != 0; bits &= bits - 1)
      ids.push_back(base.ids[at * 64 + static_cast<std::size_t>(std::countr_zero(bits))]);
  add_ids(ids, std::move(apart));
  add_ids(ids, std::move(tagged));
  return ids;
}

} // namespace tessalytack::library
