// The texts the page receives for a bulk change of 10,000 bookmarks and its undo: the change event
// as the script the window hands the page, and the undo's answer listing the bookmarks. Each is
// made as the program makes it, written straight to text, and beside it through JSON values as it
// was made before (the values built, written, written again as the page's string literal, and
// freed), with the floor in the same run: a copy of the finished texts' bytes. Prints the median
// and the 99th percentile of each, in milliseconds.
#include "base/try.hpp"
#include "commands/body_answer.hpp"
#include "commands/events.hpp"
#include "commands/library/bulk_commands.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library_generator.hpp"
#include "records/edits.hpp"
#include "records/json_form.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tessalytack;
using commands::Json;

constexpr std::size_t kChanged = 10'000;
constexpr std::size_t kRounds = 15;

struct Times {
  std::vector<double> ms;
  double at(double share) {
    std::ranges::sort(ms);
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(share * ms.size()))];
  }
  std::string text() { return fmt::format("{:.1f} (p99 {:.1f})", at(0.5), at(0.99)); }
};

double time_ms(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The page's script for an event made through its value: the message built around the payload,
// written, then written again as a string literal.
std::string script_through_values(events::EventName name, Json payload) {
  const Json message{{"tessaly", "event"}, {"event", events::event_name(name)}, {"payload", std::move(payload)}};
  return "typeof __tessalyDeliverEvent === 'function' && __tessalyDeliverEvent(" +
         records::compact_json(Json(records::compact_json(message))) + ")";
}

// The window's answer envelope around a value, as the bridge writes it.
std::string answer_through_value(Json value) {
  return records::compact_json(Json{{"ok", true}, {"value", std::move(value)}});
}

std::string answer_from_text(std::string json) {
  json.insert(0, R"({"ok":true,"value":)");
  json += '}';
  return json;
}

} // namespace

int main() {
  const fs::path folder = bench::make_bench_folder("bench-change-text");
  std::vector<records::Bookmark> bookmarks;
  {
    db::Connection connection = bench::generate_library(folder / "tessalytack.db", {.bookmarks = 20'000});
    std::vector<std::int64_t> ids(kChanged);
    std::iota(ids.begin(), ids.end(), 1);
    bookmarks = MUST(library::bookmarks_by_ids(connection, ids));
    MUST(library::tags_of_bookmarks(connection, bookmarks));
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);

  Times event_text, event_values, event_floor, answer_text, answer_values, answer_floor;
  std::size_t bytes_event = 0;
  std::size_t bytes_answer = 0;
  for (std::size_t round = 0; round < kRounds; ++round) {
    std::vector<records::Bookmark> copy = bookmarks;
    std::string script;
    event_text.ms.push_back(time_ms([&] {
      std::vector<commands::Event> events = commands::bookmark_change_texts(std::move(copy));
      script = commands::event_script(events.front().name, events.front().text);
    }));
    copy = bookmarks;
    std::string old_script;
    event_values.ms.push_back(time_ms([&] {
      std::vector<commands::Event> events = commands::bookmark_change_events(std::move(copy));
      old_script = script_through_values(events.front().name, std::move(events.front().payload));
    }));
    if (script != old_script) {
      fmt::print(stderr, "the two scripts differ\n");
      return 1;
    }

    const records::UndoOutcome outcome{records::UndoUndone{records::UndoAction::tag, bookmarks}};
    std::string answer;
    answer_text.ms.push_back(time_ms([&] { answer = answer_from_text(commands::undo_answer_text(outcome)); }));
    std::string old_answer;
    answer_values.ms.push_back(time_ms([&] { old_answer = answer_through_value(records::to_json(outcome)); }));
    if (answer != old_answer) {
      fmt::print(stderr, "the two answers differ\n");
      return 1;
    }

    // The floor: the finished bytes copied into fresh room.
    const auto copy_of = [](const std::string& text) {
      std::string copied(text.size(), '\0');
      std::memcpy(copied.data(), text.data(), text.size());
      return copied;
    };
    event_floor.ms.push_back(time_ms([&] { bytes_event = copy_of(script).size(); }));
    answer_floor.ms.push_back(time_ms([&] { bytes_answer = copy_of(answer).size(); }));
  }
  fmt::print("| text | straight to text | through JSON values | floor: a copy of the finished bytes |\n");
  fmt::print("|---|---|---|---|\n");
  fmt::print(
      "| change event of {} bookmarks, as the page's script ({:.1f} MB) | {} ({:.1f}× floor) | {} ({:.1f}× floor) | "
      "{} |\n",
      kChanged, static_cast<double>(bytes_event) / 1e6, event_text.text(), event_text.at(0.5) / event_floor.at(0.5),
      event_values.text(), event_values.at(0.5) / event_floor.at(0.5), event_floor.text());
  fmt::print("| undo answer listing them ({:.1f} MB) | {} ({:.1f}× floor) | {} ({:.1f}× floor) | {} |\n",
             static_cast<double>(bytes_answer) / 1e6, answer_text.text(), answer_text.at(0.5) / answer_floor.at(0.5),
             answer_values.text(), answer_values.at(0.5) / answer_floor.at(0.5), answer_floor.text());
  return 0;
}
