// The access level through the commands the page calls, over a real library file: what is stored,
// what the status says of strange stored values, which calls are refused before anything is
// written, the one `mcp-status` of each change, and a bridge call queued behind a change.
#include "commands/command.hpp"
#include "commands/mcp/mcp_commands.hpp"
#include "commands/with_library.hpp"
#include "db/rows.hpp"
#include "library_db/settings.hpp"
#include "support/command_library.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

namespace tessalytack::commands {
namespace {

class McpAccess : public ::testing::Test, public testing::CommandLibrary {
public:
  CallAnswer call(std::string_view name, Json args = Json::object()) {
    return call_command(dispatcher_, name, std::move(args));
  }

  std::optional<std::string> setting(std::string_view key) {
    auto value =
        with_library(state_, [&](db::Connection& connection) { return library_db::read_setting(connection, key); });
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }

  void store(std::string_view key, std::string_view value) {
    ASSERT_TRUE(with_library(
        state_, [&](db::Connection& connection) { return library_db::write_setting(connection, key, value); }));
  }

  std::vector<std::string> status_events() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : sink_.take())
      if (name == "mcp-status")
        out.push_back(payload.dump());
    return out;
  }
};

TEST_F(McpAccess, ChangesAreStoredAndEachOneIsAnnounced) {
  const CallAnswer fresh = call("get_mcp_status");
  ASSERT_TRUE(fresh.resolved);
  EXPECT_EQ(fresh.value.dump(), R"({"access":"off","mode":"read","last_client":null,"last_at":null})");

  struct Step {
    const char* access;
    const char* status;
    const char* stored_mode;
  };
  const Step steps[] = {
      {"read_and_add", R"({"access":"read_and_add","mode":"read_and_add","last_client":null,"last_at":null})",
       "read_and_add"},
      {"off", R"({"access":"off","mode":"read_and_add","last_client":null,"last_at":null})", "read_and_add"},
      {"off", R"({"access":"off","mode":"read_and_add","last_client":null,"last_at":null})", "read_and_add"},
      {"read", R"({"access":"read","mode":"read","last_client":null,"last_at":null})", "read"},
  };
  for (const Step& step : steps) {
    const CallAnswer answer = call("set_mcp_access", Json{{"access", step.access}});
    ASSERT_TRUE(answer.resolved) << answer.value.dump();
    EXPECT_EQ(answer.value.dump(), step.status) << step.access;
    EXPECT_EQ(setting("mcp_mode"), step.stored_mode) << step.access;
    // Exactly one event, also when the level stayed as it was.
    EXPECT_EQ(status_events(), std::vector<std::string>{step.status}) << step.access;
  }
}

TEST_F(McpAccess, RefusedArgumentsWriteNothingAndSendNothing) {
  for (const Json& args : {Json{{"access", "Read"}}, Json::object(), Json{{"access", nullptr}}}) {
    const CallAnswer answer = call("set_mcp_access", args);
    EXPECT_FALSE(answer.resolved) << args.dump();
  }
  EXPECT_EQ(setting("mcp_access"), std::nullopt);
  EXPECT_EQ(setting("mcp_mode"), std::nullopt);
  EXPECT_TRUE(sink_.take().empty());
}

TEST_F(McpAccess, StrangeStoredValuesFallBack) {
  store("mcp_access", "yes");
  store("mcp_mode", "off");
  store("mcp_last_client", "");
  store("mcp_last_at", "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(call("get_mcp_status").value.dump(),
            R"({"access":"off","mode":"read","last_client":null,"last_at":"2026-01-02T03:04:05.678Z"})");
  store("mcp_access", " read");
  store("mcp_mode", "READ_AND_ADD");
  store("mcp_last_client", "Claude");
  EXPECT_EQ(call("get_mcp_status").value.dump(),
            R"({"access":"off","mode":"read","last_client":"Claude","last_at":"2026-01-02T03:04:05.678Z"})");
  EXPECT_TRUE(sink_.take().empty());
}

class Promised final : public ReplyTarget {
public:
  explicit Promised(std::promise<Json>& promise) : promise_(promise) {}
  void resolve(Json value) override { promise_.set_value(std::move(value)); }
  void reject(Json value) override { promise_.set_value(std::move(value)); }

private:
  std::promise<Json>& promise_;
};

TEST_F(McpAccess, BridgeCallQueuedAfterAChangeSeesTheNewLevel) {
  // Hold the library executor, queue the change and then the bridge call behind it, and let go.
  std::promise<void> release;
  std::promise<void> holding;
  state_->steps().run([&, wait = release.get_future().share()] {
    holding.set_value();
    wait.wait();
  });
  holding.get_future().wait();

  std::promise<Json> changed;
  Call change{"set_mcp_access", Json{{"access", "read"}}, Reply(std::make_unique<Promised>(changed))};
  ASSERT_TRUE(dispatcher_.invoke(change));
  const records::Json probe = records::Json::parse(R"({"type":"mcp","protocol":2,"client":"x"})");
  auto bridged = std::async(std::launch::async, [&] { return answer_mcp_message(app_, state_, probe); });
  // The bridge call is queued once it waits; give it the time to get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  EXPECT_EQ(changed.get_future().get().dump(), R"({"access":"read","mode":"read","last_client":null,"last_at":null})");
  EXPECT_EQ(bridged.get().dump(), R"({"access":"read","ok":true})");
}

TEST_F(McpAccess, AnAssistantsEditIsAnnouncedAndTheWindowUndoesIt) {
  ASSERT_TRUE(call("set_mcp_access", Json{{"access", "read_and_add"}}).resolved);
  (void)sink_.take();
  const auto id = with_library(state_, [](db::Connection& connection) -> std::expected<std::int64_t, db::DbError> {
    TRY(db::execute(connection, "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES "
                                "('u1', 'https://example.org/', 'Page', 'example.org', '2024-01-01T00:00:00.000Z', "
                                "'2024-01-01T00:00:00.000Z')"));
    return connection.last_insert_rowid();
  });
  ASSERT_TRUE(id);
  const records::Json message{{"type", "mcp"},
                              {"protocol", 2},
                              {"client", "Claude Desktop"},
                              {"tool", "tag_bookmark"},
                              {"arguments", {{"id", *id}, {"tags", {"Later"}}}}};
  const capture_server::Answer answer = answer_mcp_message(app_, state_, message);
  EXPECT_EQ(answer["result"]["changed"], true) << answer.dump();
  EXPECT_EQ(answer["result"]["bookmark"]["tags"], nlohmann::json::array({"later"}));

  const auto events = sink_.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "bookmark-changed");
  EXPECT_EQ(events[0].second["kind"], "updated");
  EXPECT_EQ(events[0].second["bookmark"]["tags"], Json::array({"later"}));
  EXPECT_EQ(events[1].first, "mcp-status");
  EXPECT_EQ(events[1].second["last_client"], "Claude");

  // A second call at once records nobody and so announces no status.
  const capture_server::Answer again = answer_mcp_message(app_, state_, message);
  EXPECT_EQ(again["result"]["changed"], false);
  EXPECT_TRUE(sink_.take().empty());

  ASSERT_TRUE(call("undo", Json::object()).resolved);
  const auto tags = with_library(state_, [&](db::Connection& connection) -> std::expected<std::int64_t, db::DbError> {
    return db::query_value<std::int64_t>(connection, "SELECT count(*) FROM bookmark_tags WHERE bookmark_id=?1", *id);
  });
  EXPECT_EQ(tags, 0);
}

TEST_F(McpAccess, AnAssistantsNewLinkIsAnnouncedAsCreated) {
  ASSERT_TRUE(call("set_mcp_access", Json{{"access", "read_and_add"}}).resolved);
  (void)sink_.take();
  const records::Json message{{"type", "mcp"},
                              {"protocol", 2},
                              {"client", "Cursor IDE"},
                              {"tool", "add_bookmark"},
                              {"arguments", {{"url", "https://example.org/from-a-tool"}}}};
  const capture_server::Answer answer = answer_mcp_message(app_, state_, message);
  ASSERT_EQ(answer["result"]["outcome"], "created") << answer.dump();
  const auto events = sink_.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "bookmark-changed");
  EXPECT_EQ(events[0].second["kind"], "created");
  EXPECT_EQ(events[0].second["bookmark"]["source_name"], "Cursor");
  EXPECT_EQ(events[1].first, "mcp-status");
  // The same address again changes nothing, so nothing is announced.
  EXPECT_EQ(answer_mcp_message(app_, state_, message)["result"]["outcome"], "existing");
  EXPECT_TRUE(sink_.take().empty());
}

} // namespace
} // namespace tessalytack::commands
