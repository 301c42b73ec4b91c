// The account commands through the dispatcher, as the page calls them, against the stand-in
// program: its admin port gives the e-mailed codes and the requests it saw.
#include "account/deletion.hpp"
#include "commands/app.hpp"
#include "commands/dispatch.hpp"
#include "commands/headless.hpp"
#include "net/service.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

// Runs the account commands through the dispatcher and compares the JSON each one answers with,
// against a service in a child process. That process is started once for the suite and prints its
// addresses and key as one JSON line, from which each test's account client is built. Commands go
// from call() through the dispatcher to the service, while admin() asks the same process for
// mailed codes and recorded requests. The process outlives a test, so settings and accounts
// changed there carry over to the next one; the directory and the account state on this side are
// made anew.
extern char** environ;

namespace tessalytack::testing {
namespace {

using commands::CallAnswer;
using Json = commands::Json;

// The stand-in program, started for the suite; it ends when its input closes.
class StandInProgram {
public:
  StandInProgram() {
    int input[2];
    int output[2];
    if (::pipe(input) != 0 || ::pipe(output) != 0)
      throw std::runtime_error("no pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads the first pipe as its standard input and writes the second as its standard
    // output. It must not keep input[1]: holding a write end of its own input, it would never see
    // that input end.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    // Spawning takes pointers to writable characters, so the arguments live in strings here rather
    // than literals; the null pointer ends the list.
    std::string program = TT_ACCOUNT_STAND_IN;
    std::string flag = "--account";
    std::string email = "a@b.cd";
    char* argv[] = {program.data(), flag.data(), email.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0)
      throw std::runtime_error("the stand-in did not start");
    // The child's ends of the pipes are closed on this side as well. With output[1] still open
    // here, a child that died early would leave fgets waiting instead of reaching the end of the
    // stream.
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    // Kept open for the object's whole life, because closing it is what tells the child to end.
    input_ = input[1];
    FILE* out = ::fdopen(output[0], "r");
    // One line of at most 16383 characters is read; a longer one would be cut and then fail to
    // parse.
    char line[16384];
    if (std::fgets(line, sizeof line, out) == nullptr)
      throw std::runtime_error("the stand-in said nothing");
    std::fclose(out);
    started_ = Json::parse(line);
  }
  // The input is closed before the wait. The other way round, the wait would never return, as the
  // child ends only when its input does.
  ~StandInProgram() {
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  StandInProgram(const StandInProgram&) = delete;
  StandInProgram& operator=(const StandInProgram&) = delete;

  // The key must be in the first line: on a constant object the lookup adds nothing for a missing
  // one. A value that is not a string throws.
  [[nodiscard]] std::string text(const char* key) const { return started_[key].get<std::string>(); }

  // A request to the admin port; its answer's body.
  [[nodiscard]] Json admin(const std::string& target, std::optional<Json> body = std::nullopt) const {
    const net::Service admin{.host = text("admin"), .plain_http_to_loopback = true};
    net::Request request{.address = text("admin") + target};
    if (body) {
      request.post_body = body->dump();
      request.content_type = "application/json";
    }
    // The status is not looked at. A transfer that fails gives JSON null, and a body that is not
    // JSON gives a discarded value instead of an exception.
    const auto answer = net::send_and_wait(test_runtime().transfers(), admin, std::move(request));
    if (!answer)
      return nullptr;
    return Json::parse(answer->body, nullptr, false);
  }

private:
  pid_t pid_ = 0;
  int input_ = -1;
  Json started_;
};

class AccountCommandsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { stand_in_ = new StandInProgram(); }
  static void TearDownTestSuite() {
    delete stand_in_;
    stand_in_ = nullptr;
  }

  // The members are complete when this body runs, so the account is already loaded when the
  // command states receive it.
  AccountCommandsTest() { states_.manage(account_); }

  CallAnswer call(std::string_view name, Json args = Json::object()) {
    return commands::call_command(dispatcher_, name, std::move(args));
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> seen;
    for (const Json& request : stand_in_->admin("/requests"))
      seen.push_back(request["target"].get<std::string>());
    return seen;
  }

  // The address is sent with spaces around it, while the mailbox is asked for the bare one, so a
  // sign-in also shows the trimming. A failed ASSERT leaves this helper only, not the test that
  // called it.
  void sign_in() {
    ASSERT_EQ(call("send_sign_in_code", {{"email", " a@b.cd "}}), (CallAnswer{true, nullptr}));
    const Json mail = stand_in_->admin("/mailbox?email=a@b.cd");
    ASSERT_TRUE(mail.contains("code")) << mail.dump();
    EXPECT_EQ(call("verify_sign_in_code", {{"email", "a@b.cd"}, {"code", mail["code"]}}),
              (CallAnswer{true, {{"email", "a@b.cd"}, {"deletion_pending", nullptr}}}));
  }

  static StandInProgram* stand_in_;
  // Members are built in this order and destroyed in reverse: the directory must exist before the
  // account is loaded from it, and the sink and states before the app that is given them.
  TempDir dir_;
  std::shared_ptr<account::AccountState> account_ = account::AccountState::load(
      dir_.path(),
      account::ServiceClient(test_runtime().transfers(), {.base = stand_in_->text("service"),
                                                          .key = stand_in_->text("key"),
                                                          .version = "1.2.3",
                                                          .authority = stand_in_->text("authority")}),
      system_clock());
  commands::RecordingSink sink_;
  commands::States states_;
  commands::App app_{sink_, states_, test_runtime()};
  commands::Dispatcher dispatcher_{commands::command_table(), app_};
};

StandInProgram* AccountCommandsTest::stand_in_ = nullptr;

// Signed out is answered with both members present and null, not with members left out.
const Json kSignedOut{{"email", nullptr}, {"deletion_pending", nullptr}};

TEST_F(AccountCommandsTest, SignInRenewByTimeSignOutAndDeleteNow) {
  // Tokens that are due for renewal as soon as they are given.
  (void)stand_in_->admin("/settings", Json{{"token_ttl", 30}});
  (void)stand_in_->admin("/requests/clear", Json::object());
  EXPECT_EQ(call("get_account"), (CallAnswer{true, kSignedOut}));
  sign_in();
  EXPECT_EQ(call("get_account"), (CallAnswer{true, {{"email", "a@b.cd"}, {"deletion_pending", nullptr}}}));

  EXPECT_EQ(call("check_account_deletion"), (CallAnswer{true, {{"status", "active"}, {"delete_at", nullptr}}}));
  // Looked for anywhere in the list, since the deletion check sends its own request after the
  // renewal.
  EXPECT_THAT(targets(), ::testing::Contains("/auth/v1/token?grant_type=refresh_token"));
  EXPECT_EQ(call("send_account_code"), (CallAnswer{true, "a@b.cd"}));

  EXPECT_EQ(call("sign_out"), (CallAnswer{true, kSignedOut}));
  EXPECT_EQ(targets().back(), "/auth/v1/logout?scope=local");
  EXPECT_EQ(call("get_account"), (CallAnswer{true, kSignedOut}));
  // A refusal has resolved false and carries code, message and detail in place of the result.
  const CallAnswer refused = call("check_account_deletion");
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value, (Json{{"code", "invalid_request"}, {"message", "Not signed in"}, {"detail", "signed_out"}}));

  sign_in();
  // Deleting at once also ends the session on this side, which the next get_account shows.
  EXPECT_EQ(call("delete_account", {{"when", "now"}}),
            (CallAnswer{true, {{"status", "deleted"}, {"delete_at", nullptr}}}));
  EXPECT_EQ(call("get_account"), (CallAnswer{true, kSignedOut}));
  // The account is gone at the service too.
  const CallAnswer again = call("send_sign_in_code", {{"email", "a@b.cd"}});
  EXPECT_FALSE(again.resolved);
  EXPECT_EQ(again.value["code"], "not_found");
}

// Nobody is signed in here, yet the first refusal names the argument and the command instead of
// the lacking session: arguments are read before the account is asked.
TEST_F(AccountCommandsTest, ArgumentsAreReadByTheCommandLayer) {
  const CallAnswer later = call("delete_account", {{"when", "later"}});
  EXPECT_FALSE(later.resolved);
  EXPECT_THAT(later.value.dump(), ::testing::HasSubstr("`when`"));
  EXPECT_THAT(later.value.dump(), ::testing::HasSubstr("`delete_account`"));
  const CallAnswer missing = call("verify_sign_in_code", {{"email", "a@b.cd"}});
  EXPECT_FALSE(missing.resolved);
  // A null code counts as no code. It passes the reading of arguments, so the refusal comes from
  // the session check.
  EXPECT_EQ(call("get_account_deletion", {{"code", nullptr}}).value,
            (Json{{"code", "invalid_request"}, {"message", "Not signed in"}, {"detail", "signed_out"}}));
}

} // namespace
} // namespace tessalytack::testing
