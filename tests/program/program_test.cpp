// The composition root: the states it builds serve the real command table, and a start that lacks
// one is refused with the commands and parameters that would have failed.
#include "commands/app.hpp"
#include "commands/dispatch.hpp"
#include "commands/headless.hpp"
#include "interface/app_context.hpp"
#include "metadata/domain.hpp"
#include "net/fetch_limits.hpp"
#include "outside_addresses.hpp"
#include "program/program.hpp"
#include "support/http_server.hpp"
#include "support/no_window.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tessalytack::program {
namespace {

using commands::CallAnswer;
using commands::Json;

// Builds programs whose library file lies in the data directory of the test's own environment.
// Tests that move an address set the variable before they call make(), and each test stops the
// programs it made before it ends.
class ProgramStates : public testing::TempEnvTest {
protected:
  Program make(std::vector<std::string> argv = {"tessalytack"}) {
    return Program(argv, library_state::LibraryPaths::for_library_file(xdg_.data_dir() / "tessalytack.db"));
  }
};

// Takes the states through the real command table: check() must find nothing missing once
// provide_shell has given the window, and the calls then go through a dispatcher built on the same
// states.
TEST_F(ProgramStates, ServeTheCommandTableOnceTheShellGaveItsOperations) {
  const std::string request = "tessalytack://import?url=https%3A%2F%2Fexample.com%2Flist.tvin";
  // Two open requests follow --autostart. The second is the first with a 2 added, so its file ends
  // in list.tvin2 and the searches below can tell which of the two was handed out.
  Program program(std::vector<std::string>{"tessalytack", "--autostart", request, request + "2"},
                  library_state::LibraryPaths::for_library_file(xdg_.data_dir() / "tessalytack.db"));
  program.provide_shell(std::make_shared<testing::NoWindow>());
  EXPECT_EQ(program.check(commands::command_table()), (std::expected<void, std::string>{}));

  commands::RecordingSink sink;
  const commands::App app(sink, program.states(), program.runtime());
  const commands::Dispatcher dispatcher(commands::command_table(), app);
  // The first open request of the arguments waits for the page; the tickets count from one.
  const CallAnswer pending = commands::call_command(dispatcher, "take_pending_opens", Json::object());
  ASSERT_TRUE(pending.resolved) << pending.value.dump();
  // The shorter name is also found inside the longer one, so finding list.tvin proves nothing by
  // itself. Only together with the absence of list.tvin2 does it show that the first request came
  // back.
  EXPECT_EQ(pending.value.dump().find("list.tvin2"), std::string::npos) << pending.value.dump();
  EXPECT_NE(pending.value.dump().find("list.tvin"), std::string::npos) << pending.value.dump();
  EXPECT_EQ(commands::call_command(dispatcher, "next_list_ticket", Json::object()), (CallAnswer{true, Json(1)}));
  // Not opened yet: the library reads as opening, and its commands find no database.
  EXPECT_EQ(commands::call_command(dispatcher, "get_library_status", Json::object()),
            (CallAnswer{true, Json{{"state", "opening"}}}));
  // check() passed above although this state is absent. A state that comes with the library's
  // opening is therefore refused call by call as "not managed", while a missing shell is reported
  // at the start as "not registered".
  EXPECT_EQ(commands::call_command(dispatcher, "get_counts", Json::object()),
            (CallAnswer{false, Json("the state `state` of command `get_counts` is not managed")}));
  program.stop();
}

// Leaves out provide_shell, so the commands that need the state `app` must be named in the error,
// one to a line and in this order. A new command that takes this state adds a line to the expected
// list.
TEST_F(ProgramStates, AStartWithoutTheShellsOperationsIsRefusedNamingEachCommand) {
  Program program = make();
  const auto checked = program.check(commands::command_table());
  ASSERT_FALSE(checked);
  std::vector<std::string> lines;
  // Splits the error at its line breaks. For the last line find() gives npos, which min() cuts to
  // the text's length, and start then moves past the size and ends the loop. For "a\nb" the ends
  // are 1 and 3, and start goes 0, 2, 4. A line break at the very end would add an empty last line
  // and fail the comparison.
  for (std::size_t start = 0; start <= checked.error().size();) {
    const std::size_t end = std::min(checked.error().find('\n', start), checked.error().size());
    lines.push_back(checked.error().substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "the state `app` of command `reveal_backup` is not registered",
                       "the state `app` of command `reveal_export` is not registered",
                       "the state `app` of command `reveal_library_place` is not registered",
                       "the state `app` of command `reveal_offline_folder` is not registered",
                       "the state `app` of command `get_desktop` is not registered",
                       "the state `app` of command `open_url_external` is not registered",
                       "the state `app` of command `reveal_sync_log` is not registered",
                   }));
  // The status must differ from 0 and from 1, the usual values for success and general failure, so
  // that whoever started the program can tell this refusal apart.
  EXPECT_NE(kMissingStateStatus, 0);
  EXPECT_NE(kMissingStateStatus, 1);
  program.stop();
}

TEST_F(ProgramStates, ReadsTheProductsPagesWhereTheEnvironmentMovedThem) {
  testing::HttpServer server;
  server.route("GET", "/help/", testing::HttpResponse{.body = "<title>Help</title>"});
  xdg_.env().set("TESSALYTACK_SITE_BASE", server.url("/"));
  Program program = make();
  // The callback fulfils the promise and get() below waits for it, so the captured reference stays
  // valid until the preview is there. The callback has to run exactly once: a second set_value
  // would throw, and no call at all would leave the test waiting.
  std::promise<records::PagePreview> fetched;
  program.preview_fetch()(program.addresses().site_base + "help/",
                          [&](records::PagePreview preview) { fetched.set_value(std::move(preview)); });
  // The program's guard refuses the loopback pages before anything is sent, and the preview keeps
  // the link's own domain.
  const records::PagePreview preview = fetched.get_future().get();
  EXPECT_EQ(preview.domain, metadata::domain_of_url(program.addresses().site_base));
  // Had the page been read from the test server, the title would be Help.
  EXPECT_EQ(preview.title, std::nullopt);
  EXPECT_TRUE(server.requests().empty());
  program.stop();
}

TEST_F(ProgramStates, TheFeedbackReportNamesThisBuildAndTheServiceIsTheEnvironments) {
  xdg_.env().set("TESSALYTACK_FEEDBACK_HOST", "http://127.0.0.1:9");
  Program program = make();
  // The shell writes the web view's version into it before the window starts.
  ASSERT_NE(program.feedback(), nullptr);
  EXPECT_EQ(program.feedback()->host, "http://127.0.0.1:9");
  commands::RecordingSink sink;
  const commands::App app(sink, program.states(), program.runtime());
  const commands::Dispatcher dispatcher(commands::command_table(), app);
  const CallAnswer report = commands::call_command(dispatcher, "feedback_report", Json{{"language", "de"}});
  ASSERT_TRUE(report.resolved) << report.value.dump();
  const std::string text = report.value.get<std::string>();
  // The first line must carry the version that build_app_context() gives, so this check follows a
  // version change by itself. If the report had no line break, find() would give npos and substr()
  // would take the whole text.
  EXPECT_EQ(text.substr(0, text.find('\n')), "Tessaly Tack " + std::string(interface::build_app_context().app.version));
  // The code de comes from the command's argument. The line breaks on both sides make sure that it
  // stands on a line of its own.
  EXPECT_NE(text.find("\nLanguage: de\n"), std::string::npos) << text;
  program.stop();
}

TEST_F(ProgramStates, TheCommandsAndTheImageSchemeBuildPicturesInTheOneSetOfBuilds) {
  Program program = make();
  // Compares addresses, not contents. The commands reach the builds through the states and the
  // image scheme through pictures(); two separate sets would not know of each other's builds.
  EXPECT_EQ(program.states().find<pictures::PictureBuilds>().get(), &program.pictures().builds());
  EXPECT_NE(program.states().find<pictures::Wakeup>(), nullptr) << "emptying the feed cache asks for a sweep";
  EXPECT_EQ(program.states().find<pictures::PictureCache>(), nullptr) << "until the library's opening made it";
  program.stop();
}

// Nothing answers on the capture socket before the library is open; its opening starts the
// server, which then answers this user's requests.
TEST_F(ProgramStates, TheLibrarysOpeningStartsTheCaptureServer) {
  Program program = make();
  program.provide_shell(std::make_shared<testing::NoWindow>());
  commands::RecordingSink sink;
  const commands::App app(sink, program.states(), program.runtime());
  // This call comes before the library is opened and must not create the socket by itself, which
  // the next check confirms. Only spawn() sets the rest in motion.
  program.serve_capture(app);
  EXPECT_FALSE(std::filesystem::exists(xdg_.pipe()));
  program.library().spawn(sink);
  std::vector<std::string> names;
  // Polls up to 500 times with a pause of 10 ms, so for about five seconds, and stops early once
  // capture-status has come. Running out of time does not fail here but at the comparison of the
  // names below.
  for (int i = 0; i < 500 && std::ranges::find(names, "capture-status") == names.end(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& [name, payload] : sink.take())
      names.push_back(name);
  }
  // The page hears that the library is ready before the server's status.
  EXPECT_EQ(names, (std::vector<std::string>{"library-status", "capture-status"}));

  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts out zeroed, and copying at most one byte less than sun_path holds keeps a
  // closing zero. A longer path would be cut short rather than overrun the field.
  std::strncpy(address.sun_path, xdg_.pipe().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The line break ends the request. The client leaves its sending side open, so the server has to
  // answer on the line alone and cannot wait for the end of the stream.
  const std::string hello = R"({"message":{"type":"hello","protocol":2}})"
                            "\n";
  ASSERT_EQ(::write(client, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  std::string answer;
  char buffer[512];
  // The answer may arrive in pieces, so they are joined until read() returns 0, when the server
  // has closed its end, or -1 on an error. A server that kept the connection open would leave the
  // test waiting here.
  for (ssize_t got = 0; (got = ::read(client, buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(got));
  ::close(client);
  // The version is part of the fixed text, so an answer with another version fails here, unlike in
  // the feedback test, which asks build_app_context() for it.
  EXPECT_EQ(answer, R"({"name":"Tessaly Tack","ok":true,"protocol":2,"version":"0.1.0"})"
                    "\n");
  // The app and the sink are declared after the program and are therefore destroyed before it.
  // Stopping here ends the program's work while both still exist.
  program.stop();
}

// Lets exactly one address through, the one the test server is reached at; other loopback
// addresses do not match.
bool only_loopback(const net::IpAddress& address) { return address == net::IpAddress::v4(127, 0, 0, 1); }

// The reader's limits and the link previews are looked up only when registered, so each wing must
// register its own; and no two programs share them.
TEST_F(ProgramStates, EachProgramsWingsKeepTheirOwnReaderLimitsAndLinkPreviews) {
  testing::HttpServer server;
  server.route("GET", "/page",
               testing::HttpResponse{.headers = {{"Content-Type", "text/html"}}, .body = "<title>A page</title>"});
  Program admitted = make();
  // Starts from the normal offline reader limits and replaces the address filter alone. The feeds
  // get the same filter by a separate call, because page reads and link previews do not share one
  // setting.
  net::FetchLimits reader = net::reader_offline_limits;
  reader.address_filter = only_loopback;
  admitted.web().admit_reader_limits(reader);
  admitted.admit_feed_addresses(only_loopback);
  // Made after the first program got its filters, so that a filter kept in common would let this
  // one reach the server too and the refusals below would fail.
  Program plain = make();
  commands::RecordingSink sink;
  const commands::App admitted_app(sink, admitted.states(), admitted.runtime());
  const commands::Dispatcher admitted_calls(commands::command_table(), admitted_app);
  const commands::App plain_app(sink, plain.states(), plain.runtime());
  const commands::Dispatcher plain_calls(commands::command_table(), plain_app);
  const Json page{{"url", server.url("/page")}};

  const CallAnswer read = commands::call_command(admitted_calls, "fetch_reader_page", page);
  ASSERT_TRUE(read.resolved) << read.value.dump();
  EXPECT_EQ(read.value["kind"], "page") << read.value.dump();
  // A refused page read is a resolved answer of kind refused. A refused preview, further down,
  // fails the call instead, so callers have to handle the two differently.
  EXPECT_EQ(commands::call_command(plain_calls, "fetch_reader_page", page),
            (CallAnswer{true, Json{{"kind", "refused"}}}));
  // The one request is the first program's read; the refusal sent nothing.
  EXPECT_EQ(server.requests().size(), 1u);

  const CallAnswer first = commands::call_command(admitted_calls, "preview_link", page);
  ASSERT_TRUE(first.resolved) << first.value.dump();
  EXPECT_EQ(first.value["metadata"]["title"], "A page");
  // The count is taken after the first preview, so the test does not depend on how many requests a
  // preview needs. It only demands that neither the repeated call nor the other program's call
  // adds one.
  const std::size_t asked = server.requests().size();
  EXPECT_EQ(commands::call_command(admitted_calls, "preview_link", page), first);
  EXPECT_EQ(server.requests().size(), asked) << "the second preview comes from the feeds module's cache";
  const CallAnswer refused = commands::call_command(plain_calls, "preview_link", page);
  EXPECT_FALSE(refused.resolved) << "another program's cache is not this one's: " << refused.value.dump();
  EXPECT_EQ(server.requests().size(), asked);
  admitted.stop();
  plain.stop();
}

TEST(OutsideAddresses, ComeFromTheBuildUnlessTheEnvironmentMovesThem) {
  testing::ScopedEnv env;
  // Clears the listed variables first; otherwise values set outside the test would be taken for
  // the build's own addresses.
  for (std::string_view variable : kOutsideAddressVariables)
    env.unset(std::string(variable));
  const OutsideAddresses built = outside_addresses();
  EXPECT_EQ(built.site_pages, built.site_base);

  env.set("TESSALYTACK_FAVICON_SERVICE", "http://127.0.0.1:1");
  env.set("TESSALYTACK_SITE_BASE", "http://127.0.0.1:2/");
  env.set("TESSALYTACK_UPDATE_HOST", "http://127.0.0.1:3");
  env.set("TESSALYTACK_FEEDBACK_HOST", "http://127.0.0.1:4");
  // Each call reads the environment anew, so this result shows the changes while the earlier one
  // keeps the build's values to compare with.
  const OutsideAddresses moved = outside_addresses();
  EXPECT_EQ(moved.favicon_service, "http://127.0.0.1:1");
  // The page's links keep the build's base; only where the program reads them moves.
  EXPECT_EQ(moved.site_base, built.site_base);
  EXPECT_EQ(moved.site_pages, "http://127.0.0.1:2/");
  EXPECT_EQ(moved.update_host, "http://127.0.0.1:3");
  EXPECT_EQ(moved.feedback_host, "http://127.0.0.1:4");

  // The relay's address counts as missing when only white space is left.
  env.set("TESSALYTACK_SYNC_SERVICE", " ws://127.0.0.1:6/v1/sync\n");
  // The space in front and the line break at the end are cut off, and the path stays whole.
  EXPECT_EQ(outside_addresses().sync_service, "ws://127.0.0.1:6/v1/sync");
  env.set("TESSALYTACK_SYNC_SERVICE", " \t ");
  EXPECT_EQ(outside_addresses().sync_service, "");

  env.set("TESSALYTACK_ACCOUNT_SERVICE", "https://127.0.0.1:5/");
  env.set("TESSALYTACK_ACCOUNT_KEY", "run-key");
  const OutsideAddresses account = outside_addresses();
  // The account base loses its closing slash, while the site base above keeps the one it was
  // given. Code that appends a path has to treat the two differently.
  EXPECT_EQ(account.account_service_base, "https://127.0.0.1:5");
  EXPECT_EQ(account.account_service_key, "run-key");
}

#if !TT_TEST_TRUST
// Built only where TT_TEST_TRUST is 0 or not defined, since the preprocessor counts an undefined
// name as 0. There, setting the variable must have no effect on the addresses.
TEST(OutsideAddresses, ABuildWithoutTestTrustIgnoresTheTestAuthority) {
  testing::ScopedEnv env;
  env.set("TESSALYTACK_TEST_AUTHORITY", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(outside_addresses().test_authority, "");
}
#endif

// A link that begins with the base has that part replaced by the pages base, and the rest is kept:
// help/sync/ ends up behind the new base. The base's closing slash matters, because without it the
// host ending in .example.org would also seem to begin with the base. Links to other hosts come
// back unchanged.
TEST(OutsideAddresses, OnlyLinksUnderTheSiteBaseAreReadElsewhere) {
  struct Case {
    std::string link;
    std::string_view base;
    std::string_view pages;
    std::string read;
  };
  const Case cases[] = {
      {"https://tack.example/help/sync/", "https://tack.example/", "http://127.0.0.1:8/",
       "http://127.0.0.1:8/help/sync/"},
      {"https://tack.example/", "https://tack.example/", "http://127.0.0.1:8/", "http://127.0.0.1:8/"},
      {"https://tack.example.org/", "https://tack.example/", "http://127.0.0.1:8/", "https://tack.example.org/"},
      {"https://other.example/help/", "https://tack.example/", "http://127.0.0.1:8/", "https://other.example/help/"},
      {"https://tack.example/help/", "https://tack.example/", "https://tack.example/", "https://tack.example/help/"},
      {"https://tack.example/help/", "", "http://127.0.0.1:8/", "https://tack.example/help/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_site_page_at(c.link, c.base, c.pages), c.read) << c.link << " under " << c.base;
}

} // namespace
} // namespace tessalytack::program
