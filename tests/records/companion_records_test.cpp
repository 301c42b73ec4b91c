/*
 * Checks how request lines and stored contacts are read from JSON, and how the results are
 * written. A line passes two readers: read_envelope takes the caller and leaves the message as a
 * plain JSON value, then read_extension_message turns that value into a typed message. Writing a
 * typed message back fills in defaults and fixes the key order, so the accepted messages are
 * compared as text. The contacts must survive a round trip, while the status is only written.
 */
#include "records/companion.hpp"

#include "records/json_document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tessalytack::records {
namespace {

// The message as the envelope of a request line carries it, written back in its own form, or
// the reader's text.
std::string message_read_back(std::string_view line) {
  const auto envelope = read_envelope(line);
  // The prefix shows which of the two readers refused the line.
  if (!envelope)
    return "envelope: " + envelope.error().message;
  const auto message = read_extension_message(envelope->message.value);
  return message ? to_json_text(*message) : message.error().message;
}

TEST(Envelope, ReadsCallerAndMessageAndRefusesWhatIsMalformed) {
  struct Case {
    std::string_view line;
    std::optional<std::string> caller;
    std::string_view message;
  };
  // A caller that is absent or null gives no value. The message may be any JSON value, null
  // included, because judging it is left to the second reader. Unknown fields are passed over, and
  // so is white space around the object, such as the \r\n that ends a line.
  const Case accepted[] = {
      {R"({"caller":"ext","message":{"type":"show"}})", "ext", R"({"type":"show"})"},
      {R"({"message":5})", std::nullopt, "5"},
      {R"({"caller":null,"message":{"type":"mcp"}})", std::nullopt, R"({"type":"mcp"})"},
      {R"( {"other":[1],"message":null,"caller":"x"} )", "x", "null"},
      {"{\"message\":1}\r\n", std::nullopt, "1"},
  };
  for (const Case& each : accepted) {
    const auto envelope = read_envelope(each.line);
    ASSERT_TRUE(envelope.has_value()) << each.line << ": " << envelope.error().message;
    EXPECT_EQ(envelope->caller, each.caller) << each.line;
    EXPECT_EQ(envelope->message.value.dump(), each.message) << each.line;
  }
  // A message of null was accepted above, but a line with no message at all is refused. Giving
  // either field twice is an error, and so is anything but white space after the object: one line
  // holds one request.
  const std::string_view refused[] = {
      R"({"caller":5,"message":{}})",
      R"({"message":1,"message":2})",
      R"({"caller":"a","caller":"a","message":1})",
      R"({"caller":"a"})",
      R"([null])",
      R"("text")",
      R"({"message":1}{"message":1})",
      R"({"message":1} x)",
      "",
  };
  for (std::string_view line : refused)
    EXPECT_FALSE(read_envelope(line).has_value()) << line;
  // A reader that simply kept one of two equal keys would accept this line. The kind shows that it
  // is refused for the repetition and not for some other reason.
  EXPECT_EQ(read_envelope(R"({"message":1,"message":2})").error().kind, ReadErrorKind::duplicate_field);
}

TEST(ExtensionMessage, ReadsEachKindWithItsDefaults) {
  struct Case {
    std::string_view message;
    std::string_view read_back;
  };
  // What is left out shows up as its default: null for protocol, version, browser and title, false
  // for reading, and the filter All. Fields that the kind does not have are dropped, such as the
  // url of show, the browser of lookup and the id of an Inbox filter. Texts are kept as sent: the
  // url " x " keeps its spaces, and "Chrome" is not checked against the known browsers.
  const Case cases[] = {
      {R"({"type":"show"})", R"({"type":"show","protocol":null})"},
      {R"({"protocol":null,"type":"show","url":"x"})", R"({"type":"show","protocol":null})"},
      {R"({"type":"hello","protocol":2,"version":"1.4","browser":"Chrome","extra":1})",
       R"({"type":"hello","protocol":2,"version":"1.4","browser":"Chrome"})"},
      {R"({"type":"capture","request_id":"r1","url":"https://a.example/"})",
       R"({"type":"capture","protocol":null,"version":null,"browser":null,"request_id":"r1",)"
       R"("url":"https://a.example/","title":null,"reading":false})"},
      {R"({"type":"capture","request_id":"r","url":"u","title":"T","reading":true,"browser":"edge","protocol":4294967295})",
       R"({"type":"capture","protocol":4294967295,"version":null,"browser":"edge","request_id":"r","url":"u",)"
       R"("title":"T","reading":true})"},
      {R"({"type":"search"})", R"({"type":"search","protocol":null,"query":"","filter":{"kind":"All"}})"},
      {R"({"type":"search","query":"q","filter":{"kind":"Collection","id":-7}})",
       R"({"type":"search","protocol":null,"query":"q","filter":{"kind":"Collection","id":-7}})"},
      {R"({"type":"search","filter":{"kind":"Inbox","id":3}})",
       R"({"type":"search","protocol":null,"query":"","filter":{"kind":"Inbox"}})"},
      {R"({"type":"lookup","url":" x ","browser":"firefox"})", R"({"type":"lookup","protocol":null,"url":" x "})"},
  };
  for (const Case& each : cases)
    EXPECT_EQ(message_read_back(std::string(R"({"message":)") + std::string(each.message) + "}"), each.read_back)
        << each.message;
}

TEST(ExtensionMessage, RefusesWhatIsMalformed) {
  // Absent and null are not the same: reading, query and filter have defaults when left out but
  // refuse null, while protocol takes null as well. A protocol must be a whole number that is not
  // negative and fits 32 bits, so 4294967295 was read above and 4294967296 is refused here. The
  // kinds are case-sensitive, and mcp passes the envelope but is none of this reader's kinds.
  const std::string_view refused[] = {
      "5",
      "null",
      R"({})",
      R"({"type":5})",
      R"({"type":"Show"})",
      R"({"type":"mcp"})",
      R"({"type":"show","type":"show"})",
      R"({"type":"capture","url":"u"})",
      R"({"type":"capture","request_id":"r"})",
      R"({"type":"capture","request_id":"r","url":"u","reading":null})",
      R"({"type":"capture","request_id":"r","url":"u","reading":"yes"})",
      R"({"type":"capture","request_id":5,"url":"u"})",
      R"({"type":"capture","request_id":"r","url":"u","url":"u"})",
      R"({"type":"lookup"})",
      R"({"type":"show","protocol":"2"})",
      R"({"type":"show","protocol":-1})",
      R"({"type":"show","protocol":2.5})",
      R"({"type":"show","protocol":4294967296})",
      R"({"type":"search","query":null})",
      R"({"type":"search","filter":null})",
      R"({"type":"search","filter":"All"})",
      R"({"type":"search","filter":{}})",
      R"({"type":"search","filter":{"kind":"collection","id":1}})",
      R"({"type":"search","filter":{"kind":"Collection"}})",
      R"({"type":"search","filter":{"kind":"Collection","id":"1"}})",
      R"({"type":"search","filter":{"kind":"Collection","id":1,"id":1}})",
  };
  for (std::string_view message : refused) {
    const auto line = std::string(R"({"message":)") + std::string(message) + "}";
    const auto envelope = read_envelope(line);
    // The envelope has to accept each of these lines, or the case would pass for the wrong reason.
    // Faults inside the message, repeated fields included, come to light only in the second
    // reader.
    ASSERT_TRUE(envelope.has_value()) << message;
    EXPECT_FALSE(read_extension_message(envelope->message.value).has_value()) << message;
  }
  // A field of another kind given twice is not this kind's field and is passed over.
  EXPECT_EQ(message_read_back(R"({"message":{"type":"show","url":1,"url":2}})"), R"({"type":"show","protocol":null})");
  EXPECT_EQ(message_read_back(R"({"message":{"type":"capture","url":"u"}})"), "missing field `request_id`");
}

TEST(BrowserWords, NameOnlyTheFourBrowsersExactly) {
  EXPECT_EQ(browser_named("chrome"), Browser::chrome);
  EXPECT_EQ(browser_named("edge"), Browser::edge);
  EXPECT_EQ(browser_named("firefox"), Browser::firefox);
  EXPECT_EQ(browser_named("safari"), Browser::safari);
  // The words are case-sensitive. A message may carry "Chrome" as its browser, but this lookup
  // finds no browser for it.
  EXPECT_EQ(browser_named("Chrome"), std::nullopt);
  EXPECT_EQ(browser_named(""), std::nullopt);
  EXPECT_EQ(browser_named("opera"), std::nullopt);
}

TEST(CaptureContacts, WritesInBrowserOrderAndReadsBack) {
  CaptureContacts contacts;
  // Firefox is put in before Chrome, yet Chrome is written first below, so the order comes from
  // the browser and not from the time of insertion. The missing version is written as null instead
  // of being left out.
  contacts.browsers[Browser::firefox] = Contact{"2024-05-02T10:00:00.000Z", std::nullopt, 1};
  contacts.browsers[Browser::chrome] = Contact{"2024-05-01T10:00:00.000Z", "1.2.0", 2};
  contacts.last_capture = LastCapture{"2024-05-02T10:00:01.000Z", Browser::firefox};
  const std::string text = to_json_text(contacts);
  EXPECT_EQ(text, R"({"browsers":{"chrome":{"last_seen":"2024-05-01T10:00:00.000Z","extension_version":"1.2.0",)"
                  R"("protocol":2},"firefox":{"last_seen":"2024-05-02T10:00:00.000Z","extension_version":null,)"
                  R"("protocol":1}},"last_capture":{"at":"2024-05-02T10:00:01.000Z","browser":"firefox"}})");
  const auto back = read_capture_contacts(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // The comparison covers the whole value, so the version written as null has to come back as no
  // value.
  EXPECT_EQ(*back, contacts);
  EXPECT_EQ(to_json_text(CaptureContacts{}), R"({"browsers":{},"last_capture":null})");
}

TEST(CaptureContacts, ReadsWhatMayBeAbsentAndRefusesTheRest) {
  const auto empty = read_capture_contacts("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, CaptureContacts{});
  const auto extra = read_capture_contacts(R"({"browsers":{"edge":{"last_seen":"x"}},"other":1})");
  ASSERT_TRUE(extra.has_value());
  // A contact needs only last_seen; its version and protocol stay unset, and the unknown field
  // beside browsers is passed over. The time is not checked as a date here, since a plain x is
  // accepted.
  EXPECT_EQ(extra->browsers[Browser::edge], (Contact{"x", std::nullopt, std::nullopt}));
  // One bad entry fails the whole document: an unknown browser, a browser given twice or a contact
  // without last_seen is not skipped. A last capture needs its browser, spelled in lower case.
  const std::string_view refused[] = {
      "not json",
      R"({"browsers":{"opera":{"last_seen":"x"}}})",
      R"({"browsers":{"edge":{"last_seen":"x"},"edge":{"last_seen":"y"}}})",
      R"({"browsers":{"edge":{}}})",
      R"({"browsers":[]})",
      R"({"last_capture":{"at":"x","browser":"Chrome"}})",
      R"({"last_capture":{"at":"x"}})",
      R"({"last_capture":null,"last_capture":null})",
  };
  for (std::string_view text : refused)
    EXPECT_FALSE(read_capture_contacts(text).has_value()) << text;
}

TEST(CaptureStatus, WritesItsKeysInDeclaredOrder) {
  CaptureStatus status;
  status.state = CaptureChannelState::lost;
  // The values follow the declared order of the fields. The two flags at the end are easy to swap:
  // true and false here mean compatible but not recent, as the expected text shows.
  status.browsers.push_back({Browser::edge, "2024-05-01T10:00:00.000Z", "1.0", 2, true, false});
  status.last_capture = LastCapture{"2024-05-01T09:00:00.000Z", Browser::edge};
  status.days_silent = 3;
  status.protocol = 2;
  // The contact's protocol is written as extension_protocol, apart from the status's own protocol
  // near the end. The test does not set system, which comes out as linux.
  EXPECT_EQ(to_json_text(status),
            R"({"state":"lost","browsers":[{"browser":"edge","last_seen":"2024-05-01T10:00:00.000Z",)"
            R"("extension_version":"1.0","extension_protocol":2,"compatible":true,"recent":false}],)"
            R"("last_capture":{"at":"2024-05-01T09:00:00.000Z","browser":"edge"},"days_silent":3,)"
            R"("problem":null,"detail":null,"protocol":2,"system":"linux"})");
  // A failing channel names its problem and a detail. Fields that were not set are still written,
  // as null or as an empty list, so the reader of the status finds the same keys in both states.
  CaptureStatus failing;
  failing.state = CaptureChannelState::failing;
  failing.problem = RegistrationProblem::host_missing;
  failing.detail = "/usr/bin/tessalytack-host";
  failing.protocol = 2;
  EXPECT_EQ(to_json_text(failing), R"({"state":"failing","browsers":[],"last_capture":null,"days_silent":null,)"
                                   R"("problem":"host_missing","detail":"/usr/bin/tessalytack-host","protocol":2,)"
                                   R"("system":"linux"})");
}

} // namespace
} // namespace tessalytack::records
