/*
 * Gives update statuses the form the page reads: to_json writes the state's word with the fields
 * that belong to it. The time and note helpers work apart from it, turning a clock time into text
 * and release notes into plain lines.
 */
#include "shell/updates/update_status.hpp"

#include "values/white_space.hpp"

#include <fmt/format.h>

namespace tessalytack::shell::updates {
namespace {

// Without a default case the compiler can warn about a state that has no word yet; the return
// after the switch serves values outside the enumeration.
std::string_view state_word(UpdateState state) {
  switch (state) {
  case UpdateState::unknown:
    return "unknown";
  case UpdateState::checking:
    return "checking";
  case UpdateState::up_to_date:
    return "up_to_date";
  case UpdateState::check_failed:
    return "check_failed";
  case UpdateState::available:
    return "available";
  case UpdateState::downloading:
    return "downloading";
  case UpdateState::installing:
    return "installing";
  case UpdateState::failed:
    return "failed";
  case UpdateState::pacman:
    return "pacman";
  }
  return "unknown";
}

} // namespace

std::string_view problem_word(UpdateProblem problem) {
  switch (problem) {
  case UpdateProblem::no_connection:
    return "no_connection";
  case UpdateProblem::bad_signature:
    return "bad_signature";
  case UpdateProblem::password_cancelled:
    return "password_cancelled";
  case UpdateProblem::install_failed:
    return "install_failed";
  case UpdateProblem::failed:
    return "failed";
  }
  return "failed";
}

// Fields of other states are left out, even when the status holds values for them.
nlohmann::ordered_json to_json(const UpdateStatus& status) {
  nlohmann::ordered_json json = {{"state", state_word(status.state)}};
  switch (status.state) {
  case UpdateState::up_to_date:
  case UpdateState::check_failed:
    json["checked_at"] = status.checked_at;
    break;
  case UpdateState::available:
    json["version"] = status.version;
    json["notes"] = status.notes;
    json["notes_url"] = status.notes_url;
    break;
  case UpdateState::downloading:
    json["version"] = status.version;
    json["received"] = status.received;
    // The key stays, with null, when the size is not known.
    json["total"] = status.total ? nlohmann::ordered_json(*status.total) : nlohmann::ordered_json(nullptr);
    break;
  case UpdateState::installing:
    json["version"] = status.version;
    break;
  case UpdateState::failed:
    json["version"] = status.version;
    json["problem"] = problem_word(status.problem);
    break;
  case UpdateState::unknown:
  case UpdateState::checking:
  case UpdateState::pacman:
    break;
  }
  return json;
}

// UTC in RFC 3339 form, with no fraction or the shortest of 3, 6 or 9 digits that loses nothing:
// 250000000 ns gives ".250", 250500000 gives ".250500", 1 gives ".000000001".
std::string check_time_text(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto nanos = duration_cast<nanoseconds>(at.time_since_epoch());
  // Rounded down, not toward zero, so the time of day is not negative before 1970 either: one
  // nanosecond before the epoch falls on 1969-12-31.
  const auto day = floor<days>(nanos);
  const year_month_day date{sys_days(day)};
  const hh_mm_ss<nanoseconds> time{nanos - day};
  const long long fraction = time.subseconds().count();
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  if (fraction % 1000000 == 0 && fraction != 0)
    text += fmt::format(".{:03}", fraction / 1000000);
  else if (fraction % 1000 == 0 && fraction != 0)
    text += fmt::format(".{:06}", fraction / 1000);
  else if (fraction != 0)
    text += fmt::format(".{:09}", fraction);
  return text + "+00:00";
}

// "- * Fixed", an empty line and "• New" give "Fixed" and "New"; lines with nothing but bullets
// and spaces are dropped.
std::vector<std::string> note_lines(std::string_view notes) {
  std::vector<std::string> lines;
  while (!notes.empty()) {
    const std::size_t end = notes.find('\n');
    std::string_view line = notes.substr(0, end);
    // Without a further line break the rest is used up; `end + 1` would wrap to 0 there and the
    // loop would not end.
    notes = end == std::string_view::npos ? std::string_view() : notes.substr(end + 1);
    // Bullets of any number and mix, spaces between them too ("• * text"): "*", "-" and "•".
    for (std::string_view before; before != line;) {
      before = line;
      line = values::trim_white_space(line);
      if (line.starts_with('*') || line.starts_with('-'))
        line.remove_prefix(1);
      else if (line.starts_with("\u2022"))
        line.remove_prefix(3);
    }
    if (!line.empty())
      lines.emplace_back(line);
  }
  return lines;
}

} // namespace tessalytack::shell::updates
