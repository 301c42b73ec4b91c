// The bridge's answers byte for byte, who is recorded as the last client and when, and the names
// under which clients are recorded.
#include "mcp/mcp_fixture.hpp"

#include <gtest/gtest.h>

namespace tessalytack::mcp {
namespace {

using namespace std::chrono_literals;

// Sends whole messages to the bridge over a real library file and compares the answers as text.
// Every message passes the same stages: its shape and protocol number, the tool's name, the stored
// access level, then the arguments and the tool itself. Where a message stops decides its answer
// and whether its client is stored as the last one seen. The time is passed in by the tests, so
// the rule of one write a minute is checked without waiting. The last test covers the names under
// which clients are stored.
class Bridge : public testing::McpLibrary {};

TEST_F(Bridge, AnswersEachCaseExactly) {
  const std::string off_refusal =
      R"({"access":"off","error":"Tessaly Tack has access for AI assistants turned off. The person can turn it on in Tessaly Tack: Settings → Connections.","ok":true})";
  const std::string read_refusal =
      R"({"access":"read","error":"Tessaly Tack lets AI assistants only read the library. The person can allow adding in Tessaly Tack: Settings → Connections.","ok":true})";
  const std::string unknown = R"({"code":"invalid_request","message":"Unknown message","ok":false})";
  const std::string incompatible =
      R"({"code":"incompatible_protocol","message":"Tessaly Tack and its MCP server versions do not match","ok":false,"protocol":2,"version":"0.1.0"})";
  struct Case {
    std::optional<records::Access> access;
    const char* message;
    std::string answer;
    bool recorded;
  };
  // Without a stored access level the bridge answers as "off". A protocol that is missing or
  // another whole number, such as 1 or 3, gets the version answer, while a string, a fraction, a
  // negative number or a repeated key makes the message unknown. A client is recorded once it
  // names a known tool, even if access, arguments or a missing bookmark then stop the call; a
  // message without a tool or with an unknown one records nobody. Tool names are case-sensitive.
  const Case cases[] = {
      {std::nullopt, R"({"type":"mcp","protocol":2,"client":"x"})", R"({"access":"off","ok":true})", false},
      {records::Access::read, R"({"type":"mcp","protocol":2,"client":"x","tool":null})",
       R"({"access":"read","ok":true})", false},
      {std::nullopt, R"({"type":"mcp","protocol":1,"client":"x"})", incompatible, false},
      {std::nullopt, R"({"type":"mcp","protocol":3,"client":"x","tool":"list_tags"})", incompatible, false},
      {std::nullopt, R"({"type":"mcp","client":"x"})", incompatible, false},
      {std::nullopt, R"({"type":"mcp","protocol":"2","client":"x"})", unknown, false},
      {std::nullopt, R"({"type":"mcp","protocol":2.5,"client":"x"})", unknown, false},
      {std::nullopt, R"({"type":"mcp","protocol":-2,"client":"x"})", unknown, false},
      {std::nullopt, R"({"type":"mcp","protocol":2,"client":null})", unknown, false},
      {std::nullopt, R"({"type":"mcp","protocol":2,"client":"x","tool":5})", unknown, false},
      {std::nullopt, R"({"type":"mcp","protocol":2,"protocol":2,"client":"x"})", unknown, false},
      {records::Access::read_and_add, R"({"type":"mcp","protocol":2,"client":"x","tool":"Search_Bookmarks"})",
       R"({"code":"unknown_tool","message":"Tessaly Tack has no tool Search_Bookmarks","ok":false})", false},
      {records::Access::off, R"({"type":"mcp","protocol":2,"client":"x","tool":"search_bookmarks"})", off_refusal,
       true},
      {records::Access::read,
       R"({"type":"mcp","protocol":2,"client":"x","tool":"add_bookmark","arguments":{"url":"https://example.org/"}})",
       read_refusal, true},
      {records::Access::read, R"({"type":"mcp","protocol":2,"client":"x","tool":"list_tags","arguments":{"id":1}})",
       R"({"code":"invalid_params","message":"unknown field `id`, there are no fields","ok":false})", true},
      {records::Access::read, R"({"type":"mcp","protocol":2,"client":"x","tool":"get_bookmark","arguments":{"id":7}})",
       R"({"access":"read","error":"Tessaly Tack has no such bookmark outside the trash.","ok":true})", true},
      {records::Access::read, R"({"type":"mcp","protocol":2,"client":"x","tool":"list_tags"})",
       R"({"access":"read","ok":true,"result":{"tags":[],"truncated":false}})", true},
  };
  values::UtcTime now{};
  for (const Case& c : cases) {
    // Clears the access level, the last client and its time together, so that a stored client can
    // only come from the message of this case.
    MUST(db::execute(db(), "DELETE FROM app_settings WHERE key LIKE 'mcp_%'"));
    if (c.access)
      allow(*c.access);
    // Far apart, so that every recording call writes.
    now += 1h;
    const McpOutcome outcome = handle(c.message, now);
    EXPECT_EQ(outcome.answer.dump(), c.answer) << c.message;
    EXPECT_EQ(outcome.client_recorded, c.recorded) << c.message;
    // The reported flag and the stored setting must agree, so a case fails if the bridge claims a
    // write it did not make or makes one silently.
    EXPECT_EQ(setting("mcp_last_client").has_value(), c.recorded) << c.message;
    EXPECT_FALSE(outcome.saved_link) << c.message;
    EXPECT_TRUE(outcome.changed_bookmarks.empty()) << c.message;
  }
  // The refused add_bookmark call must leave no row behind, and the access level must still be the
  // one the last case stored.
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 0);
  EXPECT_EQ(setting("mcp_access"), "read");
}

TEST_F(Bridge, RecordsAClientOnceWithinAMinute) {
  allow(records::Access::read);
  const values::UtcTime start = values::UtcTime{} + std::chrono::hours(24 * 365 * 56);
  const auto call_from = [&](const char* client, values::UtcTime at) {
    return handle(std::string(R"({"type":"mcp","protocol":2,"tool":"list_tags","client":")") + client + "\"}", at)
        .client_recorded;
  };
  EXPECT_TRUE(call_from("Claude Code", start));
  EXPECT_EQ(setting("mcp_last_at"), values::format_timestamp(start));
  // Names are compared in their normalised form, so the other spelling counts as the same client,
  // and 59 seconds is too early for a new write.
  EXPECT_FALSE(call_from("claude code", start + 59s));
  EXPECT_EQ(setting("mcp_last_at"), values::format_timestamp(start));
  // The minute runs from the last write, not the last call: the call at 59 seconds left the stored
  // time alone, so 60 seconds after the start is enough.
  EXPECT_TRUE(call_from("Claude Code", start + 60s));
  // Another client is written at once, here one second after the previous write.
  EXPECT_TRUE(call_from("Claude", start + 61s));
  EXPECT_EQ(setting("mcp_last_client"), "Claude");
  // A stored time later than now, as after the clock was set back, always leads to a write.
  MUST(library_db::write_setting(db(), "mcp_last_at", values::format_timestamp(start + 1h)));
  EXPECT_TRUE(call_from("Claude", start + 62s));
  MUST(library_db::write_setting(db(), "mcp_last_at", "not a time"));
  // An unreadable stored time leads to a write, which replaces it with a valid one; that is why
  // the call a second later stays quiet again.
  EXPECT_TRUE(call_from("Claude", start + 63s));
  EXPECT_FALSE(call_from("Claude", start + 64s));
}

TEST(ClientNames, KnownAssistantsByTheirNamesOthersCut) {
  struct Case {
    std::string given;
    std::string recorded;
  };
  // Matching ignores case and outer spaces, and several spellings lead to one name. A near miss
  // such as "curso" is kept as given. Unknown names are cleaned, trimmed and cut to 100 characters
  // plus an ellipsis, so 101 letters become 100 and the ellipsis, and an empty name stays empty.
  const Case cases[] = {
      {"Claude Desktop", "Claude"},
      {" claude-ai ", "Claude"},
      {"CLAUDE", "Claude"},
      {"claude-code", "Claude Code"},
      {"Visual Studio Code", "VS Code"},
      {"Cursor IDE", "Cursor"},
      {"cursor", "Cursor"},
      {"curso", "curso"},
      {" Zed\u200B ", "Zed"},
      {std::string(101, 'a'), std::string(100, 'a') + "\u2026"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_client_name(c.given), c.recorded) << c.given;
}

} // namespace
} // namespace tessalytack::mcp
