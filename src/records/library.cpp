#include "records/library.hpp"

namespace tessalytack::records {

PageCursor next_page_cursor(const BookmarkQuery& query, const Bookmark& last) {
  PageCursor cursor{.at = last.created_at, .id = last.id, .key = std::nullopt};
  // The reading view orders by a computed column: unread ones ("1" and the time put on the list)
  // before read ones ("0" and the time read), newest first within each. When both views are
  // asked for, the trash view applies, and so must its column here.
  if (query.only_reading && !query.only_trash && last.reading_at)
    cursor.at = last.read_at ? "0" + *last.read_at : "1" + *last.reading_at;
  else if (last.deleted_at)
    cursor.at = *last.deleted_at;
  // Those two views ignore the sort; elsewhere the key sorts carry their key.
  if (query.only_reading || query.only_trash)
    return cursor;
  const BookmarkSort sort = query.sort.value_or(BookmarkSort::newest);
  if (sort == BookmarkSort::title)
    cursor.key = last.title_key;
  else if (sort == BookmarkSort::site)
    cursor.key = last.site_key;
  return cursor;
}

} // namespace tessalytack::records
