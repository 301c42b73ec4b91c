// The command scenarios that the page's demo store is also held to, run on the program's own
// dispatcher and table over a fresh library file: the demo cannot drift from what the program
// answers without one of the two failing.
#include "commands/app.hpp"
#include "commands/dispatch.hpp"
#include "commands/headless.hpp"
#include "library/bookmarks/bookmark_writes.hpp"
#include "library_db/db_state.hpp"
#include "offline/library_effects.hpp"
#include "support/command_library.hpp"
#include "support/library_schema.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tessalytack::commands {
namespace {

// A step is an object with "call" and "args", and may have "error", or "answer", "events" and
// "keep".
struct Scenario {
  std::string name;
  Json steps;
};

// Runs while gtest registers the tests, before any test body. A missing "scenarios", "name" or
// "steps" throws from at().
std::vector<Scenario> load_scenarios() {
  const Json file = Json::parse(testing::read_file(testing::fixtures_dir() / "command_scenarios.json"));
  std::vector<Scenario> scenarios;
  for (const Json& scenario : file.at("scenarios"))
    scenarios.push_back({scenario.at("name").get<std::string>(), scenario.at("steps")});
  return scenarios;
}

using Kept = std::map<std::string, Json>;

// Puts the kept values in place of "$name" texts.
Json resolve(const Json& value, const Kept& kept) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // The whole text must be the reference: "$id" looks up "id". The kept value goes in with its
    // own type, so a number stays a number.
    if (text.starts_with('$')) {
      const auto found = kept.find(text.substr(1));
      // An unknown name marks the test as failed but does not stop it; null is used in its place.
      EXPECT_NE(found, kept.end()) << "nothing kept as " << text;
      return found == kept.end() ? Json() : found->second;
    }
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value)
      out.push_back(resolve(element, kept));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, element] : value.items())
      out[key] = resolve(element, kept);
    return out;
  }
  return value;
}

// The answer cut down to what the pattern names, so that a difference shows as two short texts.
Json cut(const Json& answer, const Json& pattern) {
  // Arrays of different lengths are not cut, so same() fails on the size and the message shows the
  // whole answer.
  if (pattern.is_array() && answer.is_array() && answer.size() == pattern.size()) {
    Json out = Json::array();
    for (std::size_t i = 0; i < pattern.size(); ++i)
      out.push_back(cut(answer[i], pattern[i]));
    return out;
  }
  if (pattern.is_object() && answer.is_object()) {
    Json out = Json::object();
    // A key the answer lacks becomes null, so a null in the pattern matches an absent key too.
    for (const auto& [key, element] : pattern.items())
      out[key] = answer.contains(key) ? cut(answer[key], element) : Json();
    return out;
  }
  return answer;
}

// Numbers compare by value: the page's JSON does not tell 2 from 2.0.
bool same(const Json& a, const Json& b) {
  // Must come before the type check, because 2 and 2.0 have different JSON types.
  if (a.is_number() && b.is_number())
    return a.get<double>() == b.get<double>();
  // Equal sizes are what make the one-way search through a's keys enough below. Keys may stand in
  // different orders in the two objects.
  if (a.type() != b.type() || a.size() != b.size())
    return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i]))
        return false;
    return true;
  }
  if (a.is_object()) {
    for (const auto& [key, element] : a.items())
      if (!b.contains(key) || !same(element, b[key]))
        return false;
    return true;
  }
  return a == b;
}

// Follows a dotted path through objects: "bookmark.id" takes "bookmark", then "id", and stops once
// start passes the end. A missing key or a value that is no object gives null.
Json at(const Json& value, const std::string& path) {
  const Json* here = &value;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('.', start), path.size());
    const std::string key = path.substr(start, end - start);
    if (!here->is_object() || !here->contains(key))
      return Json();
    here = &(*here)[key];
    start = end + 1;
  }
  return *here;
}

class CommandScenarios : public ::testing::TestWithParam<Scenario>, protected testing::CommandLibrary {};

// Steps build on each other through kept values, so a wrongly resolved or refused call ends the
// scenario.
TEST_P(CommandScenarios, AnswerAsTheDemoStoreIsTold) {
  Kept kept;
  int index = 0;
  for (const Json& step : GetParam().steps) {
    const std::string where = "step " + std::to_string(++index) + ": " + step.at("call").get<std::string>();
    (void)sink_.take();
    const CallAnswer got =
        call_command(dispatcher_, step.at("call").get<std::string>(), resolve(step.at("args"), kept));
    if (step.contains("error")) {
      ASSERT_FALSE(got.resolved) << where << " answered " << got.value.dump();
      Json record = Json::object();
      // Built in this key order and compared as text, so the scenario file must list code, detail
      // and message in the same order. A further key there would fail the step.
      for (const char* key : {"code", "detail", "message"})
        if (step["error"].contains(key))
          record[key] = got.value.is_object() && got.value.contains(key) ? got.value[key] : Json();
      EXPECT_EQ(record.dump(), step["error"].dump()) << where;
      continue;
    }
    ASSERT_TRUE(got.resolved) << where << " refused: " << got.value.dump();
    if (step.contains("answer")) {
      const Json pattern = resolve(step["answer"], kept);
      const Json shown = cut(got.value, pattern);
      EXPECT_TRUE(same(pattern, shown)) << where << "\n  expected " << pattern.dump() << "\n  answered "
                                        << shown.dump();
    }
    // The sink was emptied before the call, so these are this step's events alone, by name and in
    // order.
    if (step.contains("events")) {
      std::vector<std::string> names;
      for (const auto& [name, payload] : sink_.take())
        names.push_back(name);
      EXPECT_EQ(Json(names).dump(), step["events"].dump()) << where;
    }
    // Done last, so a step can use only values kept by earlier steps.
    if (step.contains("keep"))
      for (const auto& [name, path] : step["keep"].items())
        kept[name] = at(got.value, path.get<std::string>());
  }
}

// gtest accepts only letters, digits and underscores here, so "a b-c" becomes "a_b_c". Names must
// still differ after that.
std::string scenario_name(const ::testing::TestParamInfo<Scenario>& info) {
  std::string name;
  for (const char c : info.param.name)
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Shared, CommandScenarios, ::testing::ValuesIn(load_scenarios()), scenario_name);

} // namespace
} // namespace tessalytack::commands
