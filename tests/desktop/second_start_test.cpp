// What the running program takes from a second start: open requests from its arguments, the
// waiting request, whether the window is raised and with which token; the single-instance names;
// the close table; the tray labels' JSON form.
#include "base/try.hpp"
#include "offline/library_effects.hpp"
#include "open_requests.hpp"
#include "shell/close_to_background.hpp"
#include "shell/second_start.hpp"
#include "shell/single_instance_names.hpp"
#include "shell/tray_labels.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

namespace tessalytack::testing {
namespace {

using open_requests::ListFile;
using open_requests::ListLink;
using open_requests::PendingOpen;

// Gives the cases a folder whose entries each try one rule: an extension in capitals, a wrong
// extension, a name that is nothing but the extension, symlinks whose names and targets disagree,
// and a folder named like a list. The folder sub is there so that sub/../list.TVIN has something
// to step through.
class OpenArguments : public ::testing::Test {
protected:
  void SetUp() override {
    write_file(dir_ / "list.TVIN", "{}");
    write_file(dir_ / "other.json", "{}");
    write_file(dir_ / ".tvin", "{}");
    // The link is named like a list but its target is not, and the cases expect a refusal: the
    // resolved name decides. With alias.tvin the target is a list, and the request carries the
    // target's path, not the link's.
    std::filesystem::create_symlink(dir_ / "other.json", dir_ / "link.tvin");
    std::filesystem::create_symlink(dir_ / "list.TVIN", dir_ / "alias.tvin");
    std::filesystem::create_directories(dir_ / "folder.tvin");
    std::filesystem::create_directories(dir_ / "sub");
  }
  // Requests are expected to hold resolved paths, so the expected path is resolved too; otherwise
  // a temporary folder reached through a symlink would compare unequal. canonical() throws for a
  // missing file, so this suits only names that SetUp created.
  std::string path(const char* name) const { return std::filesystem::canonical(dir_ / name).string(); }
  TempDir dir_;
};

// Builds paths of an exact length that still lead to the list. 2,043 times "./" is 4,086 bytes and
// "/list.TVIN" adds 10, giving the 4,096 that are accepted; 2,044 times is 4,088, and "list.TVIN"
// adds 9, giving the refused 4,097.
std::string repeated(std::string_view part, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i)
    text += part;
  return text;
}

TEST_F(OpenArguments, MakeRequestsOnlyOfListsAndProgramLinks) {
  const std::string list = path("list.TVIN");
  // Decoding turns %20 into a space, and the link's normal form writes it as %20 again, which is
  // why the expected address still shows it. The encoded ?x=1 stays inside the link instead of
  // becoming a parameter of the outer address.
  const std::string encoded = "https%3A%2F%2Fexample.com%2Fa%20list.tvin%3Fx%3D1";
  // A request of nullopt means the argument is ignored. The rows show that scheme and host match
  // in either case while the parameter name url does not, that a repeated url is refused rather
  // than one of the two chosen, and that an http link or one with a user name is refused.
  const struct {
    std::string argument;
    std::optional<PendingOpen> request;
  } cases[] = {
      {"tessalytack://import?url=" + encoded, ListLink{"https://example.com/a%20list.tvin?x=1"}},
      {"TESSALYTACK://IMPORT?url=" + encoded, ListLink{"https://example.com/a%20list.tvin?x=1"}},
      {"tessalytack://import/?x=1&url=" + encoded, ListLink{"https://example.com/a%20list.tvin?x=1"}},
      {"tessalytack://import?url=http%3A%2F%2Fexample.com%2F", std::nullopt},
      {"tessalytack://import?url=https%3A%2F%2Fu%3Ap%40example.com%2F", std::nullopt},
      {"tessalytack://import?url=" + encoded + "&url=" + encoded, std::nullopt},
      {"tessalytack://import?URL=" + encoded, std::nullopt},
      {"tessalytack://import/lists?url=" + encoded, std::nullopt},
      {"tessalytack://import:80?url=" + encoded, std::nullopt},
      {"tessalytack://import?url=" + encoded + "#top", std::nullopt},
      {"tessalytack://someone@import?url=" + encoded, std::nullopt},
      {"tessalytack://import?url=https%3A", std::nullopt},
      {"tessalytack://import?url=https%3A%2F%2F", std::nullopt},
      {"tessalytack://import", std::nullopt},
      {"tessalytack:import?url=" + encoded, std::nullopt},
      // The link's value is trimmed ("+" reads as a space) and written in its normal form; its
      // port, query and fragment stay.
      {"tessalytack://import?url=+https%3A%2F%2FExample.COM%3A8443%2Fa%2F..%2Fb%3Fq%23f+",
       ListLink{"https://example.com:8443/b?q#f"}},
      {"list.TVIN", ListFile{list}},
      {"  " + list + "\n", ListFile{list}},
      {"file://" + list, ListFile{list}},
      {"file://" + dir_.path().string() + "%2Flist.TVIN", std::nullopt},
      {"file://" + dir_.path().string() + "%2flist.TVIN", std::nullopt},
      {"file://" + dir_.path().string() + "%5Clist.TVIN", std::nullopt},
      {"file://" + dir_.path().string() + "/list.TVIN%00", std::nullopt},
      {"file://localhost" + list, ListFile{list}},
      {"file:" + list, ListFile{list}},
      {"file:", std::nullopt},
      {"file://" + dir_.path().string() + "/link.tvin", std::nullopt},
      {"FILE://" + list, ListFile{list}},
      {"alias.tvin", ListFile{list}},
      {"file://elsewhere" + list, std::nullopt},
      {"https://example.com/list.tvin", std::nullopt},
      {"link.tvin", std::nullopt},
      {"folder.tvin", std::nullopt},
      {".tvin", std::nullopt},
      {"other.json", std::nullopt},
      {"--autostart", std::nullopt},
      {"", std::nullopt},
      {"/" + std::string(4096, 'a') + ".tvin", std::nullopt},
      // The length counts after trimming: 4,096 bytes are read, 4,097 are not.
      {std::string(5000, ' ') + "list.TVIN" + std::string(5000, '\t'), ListFile{list}},
      {repeated("./", 2043) + "/list.TVIN", ListFile{list}},
      {repeated("./", 2044) + "list.TVIN", std::nullopt},
      {"sub/../list.TVIN", ListFile{list}},
      {"missing.tvin", std::nullopt},
  };
  for (const auto& c : cases) {
    // Some arguments run to thousands of bytes, so the trace shows just their beginning.
    SCOPED_TRACE(c.argument.substr(0, 80));
    // Relative names are resolved against the folder passed here, so the result does not depend on
    // where the test runs.
    EXPECT_EQ(open_requests::parse_open_argument(c.argument, dir_.path()), c.request);
  }
}

TEST(PendingOpens, KeepsTheFirstRequestUntilItIsTaken) {
  open_requests::PendingOpens pending;
  EXPECT_TRUE(pending.push(ListFile{"/a.tvin"}));
  // The refused link is dropped, not queued behind the file: the second take() below gives null.
  EXPECT_FALSE(pending.push(ListLink{"https://example.com/"}));
  auto taken = pending.take();
  EXPECT_EQ(open_requests::to_json(taken).dump(), R"({"kind":"tvin-path","path":"/a.tvin"})");
  EXPECT_EQ(open_requests::to_json(pending.take()).dump(), "null");
  EXPECT_EQ(open_requests::to_json(ListLink{"https://e.com/"}).dump(), R"({"kind":"tvin-url","url":"https://e.com/"})");
}

// Writes each event as its name, a space and its payload, so that one comparison of the vector
// checks names, payloads, order and count together.
struct RecordingSink final : events::EventSink {
  void emit(events::EventName event, events::Json payload) override {
    events.push_back(std::string(tessalytack::events::event_name(event)) + " " + payload.dump());
  }
  std::vector<std::string> events;
};

TEST_F(OpenArguments, SecondStartsRaiseTheWindowOnlyWhenTheyShould) {
  const std::string list = path("list.TVIN");
  // A raise of nullopt leaves the window alone, while an empty WindowRaise raises it without a
  // token. A list among the arguments gives an event in every such row, even where --autostart, an
  // earlier request or the open list dialog holds the raise back. In the last row a request is
  // waiting too, but the arguments bring no new one, so the window is raised.
  const struct {
    const char* name;
    std::vector<std::string> argv;
    bool waiting_before;
    bool list_dialog;
    std::optional<shell::WindowRaise> raise;
    bool event;
  } cases[] = {
      {"plain start", {"/usr/bin/tessalytack"}, false, false, shell::WindowRaise{}, false},
      {"list file", {"tt", "list.TVIN"}, false, false, shell::WindowRaise{}, true},
      {"token", {"tt", "--activation-token=abc"}, false, false, shell::WindowRaise{"abc"}, false},
      {"empty token", {"tt", "--activation-token="}, false, false, shell::WindowRaise{}, false},
      {"autostart", {"tt", "list.TVIN", "--autostart"}, false, false, std::nullopt, true},
      {"request already waiting", {"tt", "list.TVIN"}, true, false, std::nullopt, true},
      {"list dialog showing", {"tt", "list.TVIN"}, false, true, std::nullopt, true},
      {"no request among the arguments", {"tt", "x.json", "--flag"}, true, false, shell::WindowRaise{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The queue and the sink are new for each row, since a request or event left from the row
    // before would change the outcome.
    open_requests::PendingOpens pending;
    if (c.waiting_before) {
      ASSERT_TRUE(pending.push(ListLink{"https://example.com/first"}));
    }
    pending.set_list_open(c.list_dialog);
    RecordingSink sink;
    // The answer of deliver_open_request goes back to on_second_instance, so what became of the
    // request can bear on whether the window is raised.
    auto raise = shell::on_second_instance(c.argv, dir_.path().string(), [&](PendingOpen request) {
      return shell::deliver_open_request(&pending, sink, std::move(request));
    });
    EXPECT_EQ(raise.has_value(), c.raise.has_value());
    // A mismatch in presence is already reported above, and EXPECT_EQ does not end the row, so the
    // tokens are read only when both sides have a raise.
    if (raise && c.raise) {
      EXPECT_EQ(raise->token, c.raise->token);
    }
    // The payload is null because the event only announces a request; the request itself is
    // fetched with take().
    EXPECT_EQ(sink.events, c.event ? std::vector<std::string>{"open-request null"} : std::vector<std::string>{});
    // With an earlier request waiting, the list is not stored, so there is nothing of it to take.
    // The autostart and dialog rows do get here, which shows that the request is kept although the
    // window is not raised.
    if (c.event && !c.waiting_before) {
      EXPECT_EQ(pending.take(), (std::optional<PendingOpen>(ListFile{list})));
    }
  }
}

TEST(SingleInstanceNames, FollowTheIdentifier) {
  EXPECT_EQ(shell::single_instance_name("app.tessaly.tack"), "app.tessaly.tack.SingleInstance");
  EXPECT_EQ(shell::single_instance_object_path("app.tessaly.tack.SingleInstance"), "/app/tessaly/tack/SingleInstance");
  // Dots become slashes and the hyphen becomes an underscore, as D-Bus object paths allow no
  // hyphen in their elements.
  EXPECT_EQ(shell::single_instance_object_path("a-b.c"), "/a_b/c");
}

TEST(SingleInstanceNames, ActivationTokenComesFromTheEnvironment) {
  // XDG_ACTIVATION_TOKEN wins over DESKTOP_STARTUP_ID. Set but empty, it still ends the search and
  // gives no token, whereas a value that is not valid UTF-8, such as the byte ff, is passed over
  // and the second variable is used.
  const struct {
    std::optional<std::string> xdg;
    std::optional<std::string> startup;
    std::optional<std::string> token;
  } cases[] = {
      {"x1", "s1", "x1"},
      {std::nullopt, "s1", "s1"},
      {"", "s1", std::nullopt},
      {std::string("\xff"), "s1", "s1"},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  ScopedEnv env;
  for (const auto& c : cases) {
    // Both variables are set or unset in every row, so no value carries over from the one before.
    c.xdg ? env.set("XDG_ACTIVATION_TOKEN", *c.xdg) : env.unset("XDG_ACTIVATION_TOKEN");
    c.startup ? env.set("DESKTOP_STARTUP_ID", *c.startup) : env.unset("DESKTOP_STARTUP_ID");
    EXPECT_EQ(shell::activation_token_from_environment(), c.token);
  }
}

TEST(CloseToBackground, FollowsTheCloseTable) {
  using shell::CloseOutcome;
  // The order of the questions matters as much as the outcome: an unregistered state or
  // close_to_tray turned off closes at once, an explanation already given hides at once, and only
  // what is left depends on the tray host.
  const struct {
    bool registered;
    bool close_to_tray;
    bool explained;
    std::optional<bool> tray_host; // nothing: must not be asked
    CloseOutcome outcome;
  } cases[] = {
      {false, true, false, std::nullopt, CloseOutcome::close}, {true, false, false, std::nullopt, CloseOutcome::close},
      {true, true, true, std::nullopt, CloseOutcome::hide},    {true, true, false, true, CloseOutcome::hide},
      {true, true, false, false, CloseOutcome::explain},
  };
  for (const auto& c : cases) {
    auto state =
        library_db::DbState::make(MUST(db::Connection::open_in_memory()), std::make_shared<offline::LibraryEffects>(),
                                  tessalytack::testing::test_runtime().make_serial());
    state->close_to_tray = c.close_to_tray;
    state->background_explained = c.explained;
    int asked = 0;
    // A null state stands for the unregistered case. It closes even though that row has
    // close_to_tray on.
    const auto outcome = shell::close_outcome(c.registered ? state.get() : nullptr, [&] {
      ++asked;
      // The fallback only gives the callback something to return if it is called in a row that
      // forbids it; the count below then fails.
      return c.tray_host.value_or(false);
    });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(asked, c.tray_host ? 1 : 0);
  }
}

TEST(TrayLabels, RoundTripAndRequireEveryKey) {
  // Compares the exact text, so the order of the keys counts, and the dash must come out as
  // itself, not as an escape.
  EXPECT_EQ(to_json(shell::default_tray_labels()).dump(),
            "{\"open\":\"Open Tessaly Tack\",\"quit\":\"Quit\",\"tooltip\":\"Tessaly Tack \u2014 your link library\"}");
  const shell::TrayLabels sent{"Öffnen", "Beenden", "Tipp"};
  EXPECT_EQ(shell::tray_labels_from_json(to_json(sent)), sent);
  // Each text is valid JSON, so parse() succeeds and the refusal comes from tray_labels_from_json:
  // a missing key, a number in place of a string, an array and null.
  for (const char* text : {R"({"open":"a","quit":"b"})", R"({"open":"a","quit":"b","tooltip":3})", R"([])", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(shell::tray_labels_from_json(nlohmann::ordered_json::parse(text)));
  }
}

} // namespace
} // namespace tessalytack::testing
