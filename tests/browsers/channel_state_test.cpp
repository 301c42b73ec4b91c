// The capture channel's state: the contacts' stored copy in a temporary library, which problem the
// status shows, and the command that answers the status.
#include "browsers/channel_state.hpp"

#include "library_db/settings.hpp"
#include "support/command_library.hpp"
#include "support/must.hpp"
#include "values/rfc3339.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessalytack::browsers {
namespace {

using records::Browser;

const values::UtcTime kNow = *values::parse_rfc3339("2024-05-10T12:00:00.000Z");

// Builds on the shared command library, which supplies the state_, states_ and dispatcher_ used
// below.
class Channel : public testing::CommandLibrary, public ::testing::Test {
public:
  // The tests use the result as a temporary, so the locked connection is given back at the end of
  // each statement and the next call can take it again.
  Locked<db::Connection> db() { return MUST(state_->conn()); }
};

TEST_F(Channel, ContactsAreStoredAsCompactTextAndReadBack) {
  // A library without the setting reads as empty contacts and not as an error.
  EXPECT_EQ(load_contacts(*db()), records::CaptureContacts{});

  records::CaptureContacts contacts;
  record_contact(contacts, Browser::firefox, std::nullopt, 2, "2024-05-09T12:00:00.000Z");
  contacts.last_capture = records::LastCapture{"2024-05-09T12:00:01.000Z", Browser::firefox};
  MUST(save_contacts(contacts, *db()));
  // The raw setting is compared as well as the value read back, because a round trip alone would
  // not notice a change in the stored format. A missing version is written as null and not left
  // out.
  EXPECT_EQ(MUST(library_db::read_setting(*db(), kContactsSetting)),
            R"({"browsers":{"firefox":{"last_seen":"2024-05-09T12:00:00.000Z","extension_version":null,)"
            R"("protocol":2}},"last_capture":{"at":"2024-05-09T12:00:01.000Z","browser":"firefox"}})");
  EXPECT_EQ(load_contacts(*db()), contacts);

  // A value that does not read as contacts, a repeated key or an unknown browser included, is none.
  for (const char* damaged : {"not json", R"({"browsers":{"opera":{"last_seen":"x"}}})",
                              R"({"browsers":{},"browsers":{},"last_capture":null})"}) {
    MUST(library_db::write_setting(*db(), kContactsSetting, damaged));
    // Loading never reports the damage to its caller here; each of the three texts gives empty
    // contacts.
    EXPECT_EQ(load_contacts(*db()), records::CaptureContacts{}) << damaged;
  }
}

TEST_F(Channel, TheServersProblemWinsOverTheRegistrations) {
  ChannelState channel;
  // One contact, an hour old and with protocol 2, gives the connected state from which the
  // problems below must depart.
  record_contact(**channel.contacts(), Browser::chrome, "1.0", 2, "2024-05-10T11:00:00.000Z");
  EXPECT_EQ(get_capture_status(channel, kNow).state, records::CaptureChannelState::connected);

  channel.set_registration(ChannelProblem{records::RegistrationProblem::host_missing, "/usr/bin/tessalytack-host"});
  channel.set_server_problem("Address already in use");
  // Both problems are set at this point, and the status has room for one, so the server's must be
  // the one shown.
  const records::CaptureStatus failing = get_capture_status(channel, kNow);
  EXPECT_EQ(failing.state, records::CaptureChannelState::failing);
  EXPECT_EQ(failing.problem, records::RegistrationProblem::channel);
  EXPECT_EQ(failing.detail, "Address already in use");

  // Clearing the server's problem brings the registration's back with its detail, so the two are
  // kept apart and setting one does not overwrite the other.
  channel.set_server_problem(std::nullopt);
  const records::CaptureStatus registration = get_capture_status(channel, kNow);
  EXPECT_EQ(registration.problem, records::RegistrationProblem::host_missing);
  EXPECT_EQ(registration.detail, "/usr/bin/tessalytack-host");

  // With both cleared, the status reports no problem again.
  channel.set_registration(std::nullopt);
  EXPECT_EQ(get_capture_status(channel, kNow).problem, std::nullopt);
}

TEST_F(Channel, TheCommandAnswersTheStatusNow) {
  // The command takes the channel state from the managed states, so it has to be registered before
  // the call.
  states_.manage(std::make_shared<ChannelState>());
  // No time is passed in, so the command uses the present one. The new state has no contacts,
  // which keeps the expected answer the same whenever the test runs.
  const auto answered = commands::call_command(dispatcher_, "get_capture_status", commands::Json::object());
  ASSERT_TRUE(answered.resolved) << answered.value.dump();
  // A record with a declared layout keeps its order.
  EXPECT_EQ(answered.value.dump(), R"({"state":"none","browsers":[],"last_capture":null,"days_silent":null,)"
                                   R"("problem":null,"detail":null,"protocol":2,"system":"linux"})");
}

} // namespace
} // namespace tessalytack::browsers
