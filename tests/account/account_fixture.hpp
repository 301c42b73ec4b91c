// The account's suites: a fresh account stand-in on loopback over TLS with the run's test
// authority, an account state beside a temporary library folder pointed at it, and a clock the
// test moves. Sign-ins go through the stand-in's mailbox as a person would read the e-mail.
#pragma once

#include "account/session.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"
#include "support/test_certificates.hpp"
#include "support/test_runtime.hpp"
#include "tools/stand_ins/account_stand_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace tessalytack::testing {

// One authority for the whole run: making one costs a key pair.
inline const TestCertificates& account_certificates() {
  static const TestCertificates made = make_test_certificates();
  return made;
}

inline constexpr std::string_view kTestVersion = "9.8.7";

class AccountTest : public ::testing::Test {
protected:
  static constexpr const char* kEmail = "a@b.cd";

  account::ServiceClient client_for(std::string base) const {
    return account::ServiceClient(test_runtime().transfers(), {.base = std::move(base),
                                                               .key = std::string(stand_ins::kStandInKey),
                                                               .version = std::string(kTestVersion),
                                                               .authority = account_certificates().authority});
  }
  account::ServiceClient client() const { return client_for(stand_in_.base()); }

  // A new state reading account.json from the folder, as a start of the program does.
  std::shared_ptr<account::AccountState> load_account() {
    return account::AccountState::load(dir_.path(), client(), clock_);
  }

  // Asks for a code, reads it from the mailbox and signs in with it.
  void sign_in(const std::string& email = kEmail) {
    stand_in_.add_account(email);
    ASSERT_TRUE(account_->request_sign_in_code(email));
    const auto code = stand_in_.mailbox(email);
    ASSERT_TRUE(code);
    ASSERT_TRUE(account_->sign_in_with_code(email, *code));
  }

  std::filesystem::path account_file() const { return dir_ / "account.json"; }

  stand_ins::AccountStandIn stand_in_{
      {.tls = {.certificate = account_certificates().server_certificate, .key = account_certificates().server_key}}};
  TempDir dir_;
  // Whole seconds, a little after the real time, which the stand-in's tokens are dated by.
  FakeClock clock_{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  std::shared_ptr<account::AccountState> account_ = load_account();
};

} // namespace tessalytack::testing
