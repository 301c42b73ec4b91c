// The page's catalogue file against the program: what the program serves and reads, and every
// way the file can fall out of step with it.
#include "tools/page_catalogue.hpp"
#include "tools/record_types.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace tessalytack::catalogue {
namespace probe {

// Small records of every kind of form, each with its own JSON form.
enum class Colour { red, light_blue };
// The names pair with the enumerators by position, red first and light_blue second, so a new
// enumerator needs its name at the same place. The type_identity argument carries only the type,
// so no Colour value is needed to ask for its form.
constexpr auto json_form(std::type_identity<Colour>) { return records::enumeration<Colour>("red", "light_blue"); }

// Holds the two ways an absent value is written: note stays in the record as null, while rank,
// under Rule::left_out, disappears. The page therefore sees "note: string | null" but "rank?:
// number".
struct Leaf {
  std::string name;
  std::optional<std::string> note;
  std::optional<std::int64_t> rank;
};
constexpr auto json_form(std::type_identity<Leaf>) {
  return records::record<Leaf>("Leaf", records::field("name", &Leaf::name), records::field("note", &Leaf::note),
                               records::field("rank", &Leaf::rank, records::Rule::left_out));
}

struct Tree {
  std::int64_t id = 0;
  bool open = false;
  double weight = 0;
  Colour colour = Colour::red;
  std::vector<Leaf> leaves;
  // Optional at two levels, the whole list and each mark in it, so null has to appear both inside
  // and outside the brackets of the written type.
  std::optional<std::vector<std::optional<Colour>>> marks;
  std::optional<Leaf> top;
};
constexpr auto json_form(std::type_identity<Tree>) {
  return records::record<Tree>("Tree", records::field("id", &Tree::id), records::field("open", &Tree::open),
                               records::field("weight", &Tree::weight), records::field("colour", &Tree::colour),
                               records::field("leaves", &Tree::leaves), records::field("marks", &Tree::marks),
                               records::field("top", &Tree::top));
}

struct Empty {};
struct Grown {
  Tree tree;
};
constexpr auto json_form(std::type_identity<Grown>) {
  return records::record<Grown>("Grown", records::field("tree", &Grown::tree));
}
// The order of the alternatives matters: the names in json_form below pair with them by position,
// so Empty is "seed", Grown is "grown" and Leaf is "cut". Empty has no fields and is written as
// its tag alone.
struct Stage : std::variant<Empty, Grown, Leaf> {
  using variant::variant;
};
constexpr auto json_form(std::type_identity<Stage>) {
  return records::tagged<Stage>("Stage", "stage", "seed", "grown", "cut");
}

} // namespace probe

namespace {

using ::testing::ElementsAre;

TEST(PageCatalogue, ListsTheArgumentKeysThePageSendsWithoutStatesOrTheApp) {
  const Json catalogue = program_catalogue();
  const Json& commands = catalogue.at("commands");
  EXPECT_EQ(commands.at("add_bookmark"),
            Json::parse(R"(["url","title","collectionId","tags","description","imageUrl"])"));
  EXPECT_EQ(commands.at("get_bookmarks"), Json::parse(R"(["query"])"));
  EXPECT_EQ(commands.at("get_library_status"), Json::array());
  EXPECT_EQ(commands.at("reveal_backup"), Json::parse(R"(["fileName"])"));
  EXPECT_EQ(catalogue.at("events").front(), "bookmark-changed");
  EXPECT_NE(catalogue.at("policy").get<std::string>().find("img-src 'self' data: tvimg:"), std::string::npos);
  EXPECT_EQ(catalogue.at("app_info").at("platform"), "desktop");
  // A file the tool has just written must agree with its own program, in content and in layout.
  EXPECT_THAT(catalogue_differences(catalogue, catalogue_text(catalogue)), ElementsAre());
}

TEST(PageCatalogue, SaysWhatTheFileLacksOrHasWrong) {
  const Json program = program_catalogue();
  // Each case edits a copy of the program's catalogue, which then plays the file. The expected
  // texts are whole messages, so a change of wording in the tool has to be made here too.
  const struct {
    const char* name;
    std::function<void(Json&)> change;
    std::vector<std::string> differences;
  } cases[] = {
      {"a command added to the program only",
       [](Json& file) { file["commands"].erase("get_tags"); },
       {"command get_tags: served by the program, missing from the file"}},
      {"a command added to the file only",
       [](Json& file) { file["commands"]["get_tide_tables"] = Json::array(); },
       {"command get_tide_tables: in the file, not served by the program"}},
      {"an argument key renamed",
       [](Json& file) { file["commands"]["reveal_backup"] = {"file_name"}; },
       {R"(command reveal_backup: the program reads ["fileName"], the file says ["file_name"])"}},
      {"an event the program sends",
       [](Json& file) { file["events"].erase(file["events"].begin()); },
       {"event bookmark-changed: sent by the program, missing from the file"}},
      {"an event the program does not send",
       [](Json& file) { file["events"].push_back("bookmark-moved"); },
       {"event bookmark-moved: in the file, not sent by the program"}},
      {"the policy",
       [](Json& file) { file["policy"] = "default-src 'self'"; },
       {R"(policy: the program serves )" + program.at("policy").dump() + R"(, the file says "default-src 'self'")"}},
      {"the capabilities",
       [](Json& file) { file["app_info"]["capabilities"]["tray"] = false; },
       {"app_info: the program publishes " + program.at("app_info").dump() + ", the file says " +
        [&] {
          // Makes the same edit on a fresh copy to build the expected text, so the test need not
          // spell out all of app_info.
          Json changed = program.at("app_info");
          changed["capabilities"]["tray"] = false;
          return changed.dump();
        }()}},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps one edit from showing up in the next.
    Json file = program;
    c.change(file);
    EXPECT_EQ(catalogue_differences(program, catalogue_text(file)), c.differences) << c.name;
  }
  // The dump is also not in the tool's layout, yet only the missing section is reported:
  // differences in content come before the remark on layout.
  Json partial = program;
  partial.erase("events");
  EXPECT_THAT(catalogue_differences(program, partial.dump()), ElementsAre(R"(the file has no "events")"));
  EXPECT_THAT(catalogue_differences(program, "[1, 2"), ElementsAre("the file is not a JSON object"));
  // Same content, but dump() without an indent puts it all on one line, so only the layout is left
  // to report.
  EXPECT_THAT(catalogue_differences(program, program.dump()),
              ElementsAre("the file agrees with the program but is not laid out as the tool writes it"));
}

TEST(RecordTypes, WriteEachFormAsThePageReadsIt) {
  RecordTypes types;
  EXPECT_EQ(types.type<probe::Stage>(), "Stage");
  types.declare<probe::Colour>("Colour");
  // The brackets are needed because [] binds tighter than | in TypeScript. Declaring Colour
  // beforehand does not change this: a use of it still spells out the names.
  EXPECT_EQ(types.type<std::vector<probe::Colour>>(), R"(("red" | "light_blue")[])");
  // Stage comes first because it was asked for first, then the records its fields lead to, and the
  // declared Colour last. The fields of Grown and Leaf are written straight into their Stage
  // lines. Grown gets no interface of its own, while Leaf does because Tree refers to it by name.
  EXPECT_EQ(types.text(), R"(export type Stage =
  | { stage: "seed" }
  | { stage: "grown"; tree: Tree }
  | { stage: "cut"; name: string; note: string | null; rank?: number };

export interface Tree {
  id: number;
  open: boolean;
  weight: number;
  colour: "red" | "light_blue";
  leaves: Leaf[];
  marks: ("red" | "light_blue" | null)[] | null;
  top: Leaf | null;
}

export interface Leaf {
  name: string;
  note: string | null;
  rank?: number;
}

export type Colour = "red" | "light_blue";

)");
}

} // namespace
} // namespace tessalytack::catalogue
