/*
 * Stored browser contacts are turned into a capture status for one given moment, and the result is
 * compared with what is expected. Rows of test data go through record_contact into a contacts
 * record, which capture_status then judges against the fixed time kNow. With no real clock
 * involved, limits such as 72 hours can be tested to the second. Two tests compare exact JSON, so
 * the order and names of the keys count as well.
 */
#include "browsers/capture_status.hpp"

#include "values/rfc3339.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessalytack::browsers {
namespace {

using namespace std::chrono_literals;
using records::Browser;

const values::UtcTime kNow = *values::parse_rfc3339("2024-05-10T12:00:00.000Z");

// A negative age gives a time after kNow: seen_before(-240h) is ten days ahead, 2024-05-20 at
// noon.
std::string seen_before(std::chrono::seconds ago) { return values::format_timestamp(kNow - ago); }

struct Seen {
  Browser browser;
  std::string last_seen;
  // No value stands for a browser that reported no protocol, which the cases below count as
  // incompatible.
  std::optional<std::uint32_t> protocol;
};

// A second row for the same browser would replace the first, so each case names a browser at most
// once.
records::CaptureContacts contacts_of(const std::vector<Seen>& seen) {
  records::CaptureContacts contacts;
  for (const Seen& each : seen)
    record_contact(contacts, each.browser, "1.0", each.protocol, each.last_seen);
  return contacts;
}

TEST(CaptureStatus, ChoosesTheStateFromTheContactsAtTheTimeOfAsking) {
  struct Case {
    std::string name;
    std::vector<Seen> seen;
    std::string_view state;
    // Set only in the lost state, and there only if some contact has a time that can be read.
    std::optional<std::int64_t> days_silent;
    // How many browsers the status lists, which is less than the number of rows when Safari is
    // among them.
    std::size_t listed;
  };
  // The limit is 72 hours: one second less is still connected, exactly 72 hours is lost with 3
  // days. With contacts 200 and 100 hours old and one unreadable, the newest readable one counts,
  // and 100 hours make 4 whole days. Among recent contacts one incompatible browser decides the
  // state, but the one last seen 100 hours ago no longer does.
  const Case cases[] = {
      {"none", {}, "none", std::nullopt, 0},
      {"safari only", {{Browser::safari, seen_before(1h), 2}}, "none", std::nullopt, 0},
      {"2 days, protocol 2", {{Browser::chrome, seen_before(48h), 2}}, "connected", std::nullopt, 1},
      {"2 days, protocol 1", {{Browser::chrome, seen_before(48h), 1}}, "incompatible", std::nullopt, 1},
      {"2 days, no protocol", {{Browser::edge, seen_before(48h), std::nullopt}}, "incompatible", std::nullopt, 1},
      {"71 h", {{Browser::firefox, seen_before(71h), 2}}, "connected", std::nullopt, 1},
      {"72 h less a second", {{Browser::firefox, seen_before(72h - 1s), 2}}, "connected", std::nullopt, 1},
      {"exactly 72 h", {{Browser::firefox, seen_before(72h), 2}}, "lost", 3, 1},
      {"4 days", {{Browser::chrome, seen_before(96h), 2}}, "lost", 4, 1},
      {"in the future", {{Browser::chrome, seen_before(-240h), 2}}, "connected", std::nullopt, 1},
      {"unparsable", {{Browser::chrome, "yesterday", 2}}, "lost", std::nullopt, 1},
      {"newest of several",
       {{Browser::chrome, seen_before(200h), 2}, {Browser::edge, seen_before(100h), 2}, {Browser::firefox, "x", 2}},
       "lost",
       4,
       3},
      {"recent compatible and incompatible",
       {{Browser::chrome, seen_before(1h), 2}, {Browser::firefox, seen_before(2h), 1}},
       "incompatible",
       std::nullopt,
       2},
      {"old incompatible, recent compatible",
       {{Browser::chrome, seen_before(1h), 2}, {Browser::firefox, seen_before(100h), 1}},
       "connected",
       std::nullopt,
       2},
  };
  for (const Case& each : cases) {
    // No channel problem is passed, so the state rests on the contacts alone.
    const auto status = capture_status(contacts_of(each.seen), std::nullopt, kNow);
    EXPECT_EQ(records::to_json(status.state).get<std::string>(), each.state) << each.name;
    EXPECT_EQ(status.days_silent, each.days_silent) << each.name;
    EXPECT_EQ(status.browsers.size(), each.listed) << each.name;
    EXPECT_EQ(status.problem, std::nullopt) << each.name;
  }
}

TEST(CaptureStatus, WritesTheWholeRecordByteForByte) {
  // The rows come in another order than the JSON below, which lists chrome, firefox and safari, so
  // the order of arrival does not show in the stored text. Edge has no contact and is left out.
  records::CaptureContacts contacts = contacts_of({{Browser::safari, seen_before(1h), 2},
                                                   {Browser::firefox, "2024-05-09T12:00:00.000Z", 1},
                                                   {Browser::chrome, "soon", std::nullopt}});
  contacts.last_capture = records::LastCapture{"2024-05-09T12:00:01.000Z", Browser::firefox};
  EXPECT_EQ(records::to_json_text(contacts),
            R"({"browsers":{"chrome":{"last_seen":"soon","extension_version":"1.0","protocol":null},)"
            R"("firefox":{"last_seen":"2024-05-09T12:00:00.000Z","extension_version":"1.0","protocol":1},)"
            R"("safari":{"last_seen":"2024-05-10T11:00:00.000Z","extension_version":"1.0","protocol":2}},)"
            R"("last_capture":{"at":"2024-05-09T12:00:01.000Z","browser":"firefox"}})");
  // Unlike the stored contacts, the status leaves Safari out. The time "soon" cannot be read, so
  // chrome is not recent. Firefox was seen 24 hours before kNow with protocol 1, which makes it
  // recent but not compatible, and so the state is incompatible.
  EXPECT_EQ(records::to_json_text(capture_status(contacts, std::nullopt, kNow)),
            R"({"state":"incompatible","browsers":[{"browser":"chrome","last_seen":"soon","extension_version":"1.0",)"
            R"("extension_protocol":null,"compatible":false,"recent":false},{"browser":"firefox",)"
            R"("last_seen":"2024-05-09T12:00:00.000Z","extension_version":"1.0","extension_protocol":1,)"
            R"("compatible":false,"recent":true}],"last_capture":{"at":"2024-05-09T12:00:01.000Z",)"
            R"("browser":"firefox"},"days_silent":null,"problem":null,"detail":null,"protocol":2,"system":"linux"})");
}

TEST(CaptureStatus, ARecordedProblemWins) {
  // By itself this contact, one hour old with protocol 2, would give the state connected.
  const auto contacts = contacts_of({{Browser::chrome, seen_before(1h), 2}});
  const auto status =
      capture_status(contacts, ChannelProblem{records::RegistrationProblem::channel, "Address already in use"}, kNow);
  // The problem changes the state to failing and fills in problem and detail, while the browser is
  // still listed as compatible and recent.
  EXPECT_EQ(records::to_json_text(status),
            R"({"state":"failing","browsers":[{"browser":"chrome","last_seen":"2024-05-10T11:00:00.000Z",)"
            R"("extension_version":"1.0","extension_protocol":2,"compatible":true,"recent":true}],)"
            R"("last_capture":null,"days_silent":null,"problem":"channel","detail":"Address already in use",)"
            R"("protocol":2,"system":"linux"})");
}

TEST(RecordContact, ReplacesWhatTheBrowserReportedBefore) {
  records::CaptureContacts contacts;
  record_contact(contacts, Browser::edge, "1.0", 2, "2024-05-01T00:00:00.000Z");
  // The second report has neither version nor protocol, and both become empty. Keeping the older
  // "1.0" and 2 would describe an extension that did not send this report.
  record_contact(contacts, Browser::edge, std::nullopt, std::nullopt, "2024-05-02T00:00:00.000Z");
  EXPECT_EQ(contacts.browsers[Browser::edge],
            (records::Contact{"2024-05-02T00:00:00.000Z", std::nullopt, std::nullopt}));
  // A report for one browser leaves the others without a contact.
  EXPECT_EQ(contacts.browsers[Browser::chrome], std::nullopt);
}

} // namespace
} // namespace tessalytack::browsers
