/*
 * Turns a feed's date text into a UTC time, or into none when the text cannot be read.
 * parse_feed_date trims the text and picks a reader by its first four characters: four digits lead
 * to parse_iso, which reads fields from left to right, and anything else to parse_words, which
 * sorts loose words by their look. Both fill a Fields with the help of digits, read_clock and
 * zone_offset, then hand it to to_time, where the date and clock ranges are checked and the offset
 * is taken off. A text that one reader refuses is not tried with the other.
 */
#include "feeds/feed_dates.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tessalytack::feeds {

namespace {

using namespace std::chrono;

// Plain ASCII tests: the locale has no say, and bytes above 127 count as neither digits nor
// letters.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out;
  for (const char c : text)
    out.push_back(lower(c));
  return out;
}

// The parts as read, in local time and not yet range-checked. offset_minutes counts east of UTC,
// so -300 is five hours behind.
struct Fields {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanoseconds = 0;
  int offset_minutes = 0;
};

// A time that a timestamp can hold: the program's times count nanoseconds in 64 bits.
std::optional<values::UtcTime> to_time(const Fields& f) {
  // Hour 24 and second 60 pass: the sum below adds them up, so 24:00:00 becomes midnight of the
  // next day and a leap second rolls into the next minute. The day has no upper bound here because
  // date.ok() knows the length of each month.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.hour > 24 || f.minute > 59 || f.second > 60)
    return std::nullopt;
  if (f.hour == 24 && (f.minute != 0 || f.second != 0))
    return std::nullopt;
  const year_month_day date{year{f.year}, month{f.month}, day{f.day}};
  if (!date.ok())
    return std::nullopt;
  const std::int64_t days_since = sys_days(date).time_since_epoch().count();
  // Taking the offset off gives UTC: 12:00 with an offset of 120 minutes loses 7200 seconds and
  // becomes 10:00.
  const std::int64_t seconds_since =
      days_since * 86400 + f.hour * 3600 + f.minute * 60 + f.second - static_cast<std::int64_t>(f.offset_minutes) * 60;
  // One second is kept back so that adding the fraction cannot overflow 64 bits. The largest value
  // let through is 9,223,372,035 seconds, in the year 2262.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (seconds_since > limit || seconds_since < -limit)
    return std::nullopt;
  return values::UtcTime(nanoseconds(seconds_since * 1'000'000'000 + f.nanoseconds));
}

// Reads exactly count digits at text[at], moving at past them.
std::optional<int> digits(std::string_view text, size_t& at, size_t count) {
  // On failure the position stays where it was, since it moves only after every digit has been
  // read.
  if (at + count > text.size())
    return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!is_digit(text[at + i]))
      return std::nullopt;
    value = value * 10 + (text[at + i] - '0');
  }
  at += count;
  return value;
}

// "Z", "+hh:mm", "+hhmm", "+hh", "UT", "GMT" and the North American names; none for anything else.
std::optional<int> zone_offset(std::string_view zone) {
  if (zone.empty())
    return 0;
  const std::string name = lowered(zone);
  struct Named {
    std::string_view name;
    int minutes;
  };
  // Minutes east of UTC, under lower-case names because the zone is lowered before the comparison.
  static constexpr std::array<Named, 12> named{{{"z", 0},
                                                {"ut", 0},
                                                {"utc", 0},
                                                {"gmt", 0},
                                                {"est", -300},
                                                {"edt", -240},
                                                {"cst", -360},
                                                {"cdt", -300},
                                                {"mst", -420},
                                                {"mdt", -360},
                                                {"pst", -480},
                                                {"pdt", -420}}};
  for (const Named& each : named)
    if (name == each.name)
      return each.minutes;
  std::string_view rest = zone;
  // "GMT+02:00" and "UTC-5" name the offset after the zone.
  if (name.starts_with("gmt") || name.starts_with("utc"))
    rest.remove_prefix(3);
  if (rest.empty() || (rest[0] != '+' && rest[0] != '-'))
    return std::nullopt;
  const int sign = rest[0] == '-' ? -1 : 1;
  rest.remove_prefix(1);
  size_t at = 0;
  int hours = 0, minutes = 0;
  // A lone hour digit, as in "-5" or "+5:30". Without this case the two-digit read below would
  // refuse both.
  if (rest.size() == 1 || (rest.size() >= 2 && !is_digit(rest[1]))) {
    hours = rest[0] - '0';
    at = 1;
    if (!is_digit(rest[0]))
      return std::nullopt;
  } else {
    const auto h = digits(rest, at, 2);
    if (!h)
      return std::nullopt;
    hours = *h;
  }
  if (at < rest.size() && rest[at] == ':')
    ++at;
  if (at < rest.size()) {
    const auto m = digits(rest, at, 2);
    if (!m)
      return std::nullopt;
    minutes = *m;
  }
  // Everything must be used up, so "+02:00x" is no zone rather than two hours.
  if (at != rest.size() || hours > 23 || minutes > 59)
    return std::nullopt;
  return sign * (hours * 60 + minutes);
}

// hh:mm[:ss[.fraction]] at text[at].
bool read_clock(std::string_view text, size_t& at, Fields& f) {
  // Ranges are left to to_time. On success the position rests just after the clock, where a zone
  // may follow directly.
  const auto hour = digits(text, at, 2);
  if (!hour || at >= text.size() || text[at] != ':')
    return false;
  ++at;
  const auto minute = digits(text, at, 2);
  if (!minute)
    return false;
  f.hour = *hour;
  f.minute = *minute;
  if (at < text.size() && text[at] == ':') {
    ++at;
    const auto second = digits(text, at, 2);
    if (!second)
      return false;
    f.second = *second;
    if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
      ++at;
      // The weight of the first fraction digit in nanoseconds: ".25" adds 200,000,000 and
      // 50,000,000. After nine digits the weight is 0, so longer fractions are cut off, not
      // refused.
      std::int64_t scale = 100'000'000;
      if (at >= text.size() || !is_digit(text[at]))
        return false;
      while (at < text.size() && is_digit(text[at])) {
        f.nanoseconds += (text[at] - '0') * scale;
        scale /= 10;
        ++at;
      }
    }
  }
  return true;
}

// RFC 3339 and the looser ISO 8601 forms: YYYY[-MM[-DD]] or YYYYMMDD, then optionally "T" or
// spaces, a clock and a zone.
std::optional<values::UtcTime> parse_iso(std::string_view text) {
  Fields f;
  size_t at = 0;
  const auto y = digits(text, at, 4);
  if (!y)
    return std::nullopt;
  f.year = *y;
  // A date that stops early stands for its first day: "2024" is 1 January and "2024-05" is 1 May.
  f.month = 1;
  f.day = 1;
  if (at < text.size() && text[at] == '-') {
    ++at;
    const auto m = digits(text, at, 2);
    if (!m)
      return std::nullopt;
    f.month = static_cast<unsigned>(*m);
    if (at < text.size() && text[at] == '-') {
      ++at;
      const auto d = digits(text, at, 2);
      if (!d)
        return std::nullopt;
      f.day = static_cast<unsigned>(*d);
    }
  } else if (at + 4 <= text.size() && is_digit(text[at])) {
    // The compact form needs all four digits. "202405" does not get here, and its leftover "05" is
    // then refused as a zone.
    const auto m = digits(text, at, 2);
    const auto d = digits(text, at, 2);
    if (!m || !d)
      return std::nullopt;
    f.month = static_cast<unsigned>(*m);
    f.day = static_cast<unsigned>(*d);
  }
  if (at < text.size() && (text[at] == 'T' || text[at] == 't' || text[at] == ' ')) {
    while (at < text.size() && (text[at] == 'T' || text[at] == 't' || text[at] == ' '))
      ++at;
    if (at < text.size() && !read_clock(text, at, f))
      return std::nullopt;
  }
  while (at < text.size() && text[at] == ' ')
    ++at;
  // Whatever is left must be a zone or nothing, which is how trailing text makes the whole date
  // fail.
  const auto offset = zone_offset(text.substr(at));
  if (!offset)
    return std::nullopt;
  f.offset_minutes = *offset;
  return to_time(f);
}

// Matches on the first three letters, so "Sept" and "January" are read as well. Counts from 1.
std::optional<unsigned> month_of(std::string_view word) {
  static constexpr std::array<std::string_view, 12> months{"jan", "feb", "mar", "apr", "may", "jun",
                                                           "jul", "aug", "sep", "oct", "nov", "dec"};
  if (word.size() < 3)
    return std::nullopt;
  const std::string name = lowered(word);
  for (unsigned i = 0; i < months.size(); ++i)
    if (name.starts_with(months[i]))
      return i + 1;
  return std::nullopt;
}

bool is_day_name(std::string_view word) {
  static constexpr std::array<std::string_view, 7> days{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  const std::string name = lowered(word);
  for (const std::string_view each : days)
    if (name.starts_with(each))
      return true;
  return false;
}

// RFC 822 and its variants, and asctime: the words in any of the usual orders.
std::optional<values::UtcTime> parse_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == ',' || text[at] == '\t'))
      ++at;
    const size_t start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != ',' && text[at] != '\t')
      ++at;
    if (at > start)
      words.push_back(text.substr(start, at - start));
  }
  Fields f;
  std::optional<int> year;
  std::optional<unsigned> month, day;
  bool clock = false;
  std::optional<int> offset;
  for (std::string_view word : words) {
    // No word is empty, as the split above drops empty ones, so word[0] can be read in all these
    // tests.
    if (!month && is_letter(word[0]) && month_of(word)) {
      // "01-Jan-2024" style words are split below; a bare month name is read here.
      month = month_of(word);
      continue;
    }
    if (is_letter(word[0]) && is_day_name(word) && !month_of(word))
      continue;
    // A zone may be stuck to the clock, as in "10:00:00+0200". The clock is cut off and the rest
    // of the word goes on through the tests below.
    if (!clock && word.size() >= 4 && is_digit(word[0]) && word.find(':') != std::string_view::npos) {
      size_t i = 0;
      if (word[1] == ':') {
        // A one-digit hour.
        std::string padded = "0" + std::string(word);
        if (!read_clock(padded, i, f))
          return std::nullopt;
        // One less than the position in the padded copy: "9:05Z" is read as "09:05Z" up to 5,
        // which is 4 in the original. The view is cut from the original word because the padded
        // copy ends with this block.
        word = std::string_view(word).substr(i - 1);
      } else {
        if (!read_clock(word, i, f))
          return std::nullopt;
        word = word.substr(i);
      }
      clock = true;
      if (word.empty())
        continue;
    }
    if (is_digit(word[0]) && word.find('-') != std::string_view::npos && !clock) {
      // 01-Jan-2024
      const size_t first = word.find('-');
      const size_t second = word.find('-', first + 1);
      if (second == std::string_view::npos)
        return std::nullopt;
      const std::string_view d = word.substr(0, first);
      const auto m = month_of(word.substr(first + 1, second - first - 1));
      const std::string_view y = word.substr(second + 1);
      if (!m || d.empty() || d.size() > 2 || y.empty() || y.size() > 4)
        return std::nullopt;
      day = static_cast<unsigned>(std::stoi(std::string(d)));
      month = m;
      year = std::stoi(std::string(y));
      // Two digits split at 50: "24" gives 2024 and "99" gives 1999.
      if (y.size() == 2)
        year = *year < 50 ? 2000 + *year : 1900 + *year;
      continue;
    }
    if (std::ranges::all_of(word, is_digit)) {
      // Longer numbers are not converted, which keeps stoi within range. Neither test below takes
      // them, so they fail the date.
      const int number = word.size() <= 4 ? std::stoi(std::string(word)) : -1;
      // The first short number is the day and the next one the year, so "01 Jan 24" is 1 January
      // 2024. In asctime order the day also comes before the year.
      if (!day && word.size() <= 2) {
        day = static_cast<unsigned>(number);
        continue;
      }
      if (!year && word.size() >= 2 && word.size() <= 4) {
        // Two-digit years as RFC 2822 reads them; three digits count from 1900.
        year = word.size() == 2 ? (number < 50 ? 2000 + number : 1900 + number)
                                : (word.size() == 3 ? 1900 + number : number);
        continue;
      }
      return std::nullopt;
    }
    // A zone counts only after the clock, and only one is taken: a second zone word fails the
    // date.
    if (!offset && clock) {
      offset = zone_offset(word);
      if (offset)
        continue;
    }
    // Anything else: an unknown zone name after the clock reads as UTC, other words fail.
    if (clock && !offset && std::ranges::all_of(word, is_letter)) {
      offset = 0;
      continue;
    }
    return std::nullopt;
  }
  // A missing day, month or year is not filled in, while a missing clock means midnight.
  if (!year || !month || !day)
    return std::nullopt;
  f.year = *year;
  f.month = *month;
  f.day = *day;
  f.offset_minutes = offset.value_or(0);
  return to_time(f);
}

} // namespace

std::optional<values::UtcTime> parse_feed_date(std::string_view text) {
  // The cast keeps bytes above 127 from reaching isspace as negative values, for which it is not
  // defined.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  if (text.empty() || text.size() > 100)
    return std::nullopt;
  // The word forms open with a name or a day of at most two digits, so four leading digits mark a
  // year.
  if (text.size() >= 4 && is_digit(text[0]) && is_digit(text[1]) && is_digit(text[2]) && is_digit(text[3]))
    return parse_iso(text);
  return parse_words(text);
}

} // namespace tessalytack::feeds
