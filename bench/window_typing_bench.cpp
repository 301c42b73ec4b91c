// Typing a six-letter word into the search field of the real window on a library of 100,000
// bookmarks, one key at a time at a person's pace, through WebKitWebDriver: the page's own frame
// times (requestAnimationFrame), the largest gap between two frames while the keys go in and the
// results come, beside the largest gap of the same page left idle in the same run; the time from
// the last key to the last change of the card list; and the answer time and size of the search
// the page asks for, sent with the library view's own arguments. Needs an X display: without one
// it runs itself again under xvfb-run and a private session bus.
#include "library_generator.hpp"
#include "page_query.hpp"
#include "window_home.hpp"

#include "tests/desktop/webdriver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace tessalytack;
using testing::json;

// A person typing at about 70 words a minute.
constexpr std::chrono::milliseconds kBetweenKeys{170};
constexpr std::chrono::milliseconds kIdle{3000};

// Starts recording frame times, key times and the card list's changes, all on the page's clock.
constexpr const char* kStartRecording = R"js(
  const record = { frames: [], keys: [], changes: [] };
  window.__typing = record;
  const tick = (at) => { record.frames.push(at); if (window.__typing === record) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  document.addEventListener('keydown', () => record.keys.push(performance.now()), true);
  new MutationObserver(() => record.changes.push(performance.now()))
    .observe(document.querySelector('[data-testid=card-list]') ?? document.body,
             { childList: true, subtree: true, characterData: true });
)js";

constexpr const char* kTakeRecording = R"js(
  const record = window.__typing;
  window.__typing = null;
  return { frames: record.frames, keys: record.keys, changes: record.changes };
)js";

// The search the page asks for (the arguments the library view sends for the word), timed in the
// page, with the size of its answer.
constexpr const char* kTimedSearch = R"js(
  const done = arguments[arguments.length - 1];
  const started = performance.now();
  window.__TESSALY_BRIDGE__.invoke('get_bookmarks', arguments[0]).then(
    (page) => done({ ms: performance.now() - started, bytes: JSON.stringify(page).length, total: page.total }),
    (error) => done({ error: String(error) }));
)js";

constexpr const char* kCardCount = "return document.querySelectorAll('[data-card]').length;";

struct Gap {
  double ms = 0;
  double at = 0; // page time of the frame that ended it
};

// The largest gap between two consecutive frames from `from` on (page time).
Gap largest_gap(const json& frames, double from, double to) {
  Gap gap;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const double at = frames[i].get<double>();
    const double before = frames[i - 1].get<double>();
    if (before < from || at > to)
      continue;
    if (at - before > gap.ms)
      gap = {at - before, at};
  }
  return gap;
}

// A six-letter Latin word the titles are made of.
std::string six_letter_word() {
  for (const std::string& word : bench::generator_words().front())
    if (word.size() == 6 && std::ranges::all_of(word, [](char c) { return c >= 'a' && c <= 'z'; }))
      return word;
  throw std::runtime_error("the generator has no six-letter word");
}

void wait_for_library(testing::WebDriverSession& page) {
  for (int attempt = 0; attempt < 1200; ++attempt) {
    const json status = page.bridge("invoke", "get_library_status");
    if (status.contains("value") && status["value"].value("state", "") == "ready")
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("the library did not open");
}

int run() {
  const fs::path folder = bench::make_window_home("bench-window-typing");
  const std::string word = six_letter_word();

  {
    testing::WebDriverSession page({"--automation"}, TT_PROGRAM);
    page.wait_for_page();
    wait_for_library(page);
    if (!page.wait_until("return document.querySelectorAll('[data-card]').length > 0;", json::array(),
                         std::chrono::seconds(60)))
      throw std::runtime_error("the window shows no bookmarks");
    const std::string field = page.find("[data-search-field]");
    page.click(field);
    // Let the first page's pictures and fonts settle before anything is measured.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    page.execute(kStartRecording);
    std::this_thread::sleep_for(kIdle);
    const json idle = page.execute(kTakeRecording);
    const Gap idle_gap = largest_gap(idle.at("frames"), 0, 1e12);

    page.execute(kStartRecording);
    for (const char letter : word) {
      page.press(std::string(1, letter));
      std::this_thread::sleep_for(kBetweenKeys);
    }
    // The results are in once the card list has stayed unchanged for a second.
    std::size_t changes = 0;
    for (int quiet = 0, round = 0; quiet < 10 && round < 300; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::size_t now = page.execute("return window.__typing.changes.length;").get<std::size_t>();
      quiet = now == changes ? quiet + 1 : 0;
      changes = now;
    }
    const json typed = page.execute(kTakeRecording);
    const json& keys = typed.at("keys");
    const json& list_changes = typed.at("changes");
    const double first_key = keys.empty() ? 0 : keys.front().get<double>();
    const double last_key = keys.empty() ? 0 : keys.back().get<double>();
    const double results = list_changes.empty() ? last_key : list_changes.back().get<double>();
    const Gap typing_gap = largest_gap(typed.at("frames"), first_key, results + 200);
    const json search = page.execute_async(kTimedSearch, json::array({json::parse(bench::window_query(word).dump())}));
    const json cards = page.execute(kCardCount);

    fmt::print("\ntyping \"{}\" ({} keys seen, {} ms apart) into search, library of 100,000, {} cards shown\n", word,
               keys.size(), kBetweenKeys.count(), cards.dump());
    fmt::print("| what | ms |\n|---|---|\n");
    fmt::print("| largest frame gap, first key to results shown | {:.1f} (at {:+.0f} ms from the last key) |\n",
               typing_gap.ms, typing_gap.at - last_key);
    fmt::print("| floor: largest frame gap, the same page idle for {} s | {:.1f} |\n", kIdle.count() / 1000,
               idle_gap.ms);
    fmt::print("| last key to the card list's last change | {:.1f} |\n", results - last_key);
    if (search.contains("error"))
      fmt::print("| get_bookmarks for the word, in the page | failed: {} |\n", search.at("error").dump());
    else
      fmt::print(
          "| get_bookmarks for the word (the view's query), answer in the page | {:.1f} ({} bytes, {} found) |\n",
          search.at("ms").get<double>(), search.at("bytes").dump(), search.at("total").dump());
    fmt::print("every frame gap over 50 ms (ms, at ms from the last key):");
    const json& frames = typed.at("frames");
    for (std::size_t i = 1; i < frames.size(); ++i) {
      const double gap = frames[i].get<double>() - frames[i - 1].get<double>();
      if (gap > 50 && frames[i - 1].get<double>() >= first_key)
        fmt::print(" {:.0f}@{:+.0f}", gap, frames[i].get<double>() - last_key);
    }
    fmt::print("\n");
    fmt::print("goal: no frame gap over 50 ms\n");
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}

} // namespace

int main(int, char**) {
  if (std::getenv("DISPLAY") == nullptr) {
    const std::string self = fs::canonical("/proc/self/exe");
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    const char* command[] = {"xvfb-run",         "-a", "-s",         "-screen 0 1600x1000x24",
                             "dbus-run-session", "--", self.c_str(), nullptr};
    execvp("xvfb-run", const_cast<char* const*>(command));
    fmt::print(stderr, "bench_window_typing: xvfb-run could not be started\n");
    return 1;
  }
  try {
    return run();
  } catch (const std::exception& failure) {
    fmt::print(stderr, "bench_window_typing: {}\n", failure.what());
    return 1;
  }
}
