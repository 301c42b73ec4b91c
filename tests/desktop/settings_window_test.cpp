// The settings in the real program: two of the program's own settings changed with their switches
// are kept across a restart, and the version row says what the update status is.
#include "desktop/program_window.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tessalytack::testing {
namespace {

constexpr const char* kSwitchReads = R"js(
  const control = document.querySelector(arguments[0]);
  return control !== null && !control.disabled && control.checked === arguments[1];
)js";

constexpr const char* kGeneralFolded = R"js(
  const toggle = document.querySelector('[data-testid=settings-group-general] > button');
  return toggle !== null && toggle.getAttribute('aria-expanded') === 'false';
)js";

void open_general(WebDriverSession& page) {
  page.click(page.find("[data-testid=row-settings]"));
  page.find("[data-testid=settings-group-general]");
  if (page.execute(kGeneralFolded).get<bool>())
    page.click(page.find("[data-testid=settings-group-general] > button"));
  page.find("[data-testid=settings-version]");
}

// Waits for the program to answer `command` with `wanted` (its write runs after the click).
bool program_answers(ProgramWindow& program, const std::string& command, const json& wanted,
                     const std::string& field = "") {
  for (int attempt = 0; attempt < 400; ++attempt) {
    const json value = program.invoke(command);
    if ((field.empty() ? value : value.value(field, json())) == wanted)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(SettingsWindow, StartAtLoginAndCloseToTrayTurnedOffOutliveARestart) {
  ProgramWindow program;
  WebDriverSession& page = program.page();
  open_general(page);
  // A build without an update host offers no check, and says nothing of one: the version stands alone.
  EXPECT_TRUE(page.wait_until("return document.querySelector('[data-testid=settings-version]')?.innerText.startsWith("
                              "'Tessaly Tack');",
                              json::array()));
  EXPECT_EQ(page.execute("return document.querySelector('[data-testid=update-line]') === null;"), json(true));
  EXPECT_EQ(page.execute("return document.querySelector('[data-testid=update-check]') === null;"), json(true));

  // A new library turns the start at login on once.
  ASSERT_TRUE(page.wait_until(kSwitchReads, json::array({"[data-testid=settings-autostart]", true})));
  ASSERT_TRUE(page.wait_until(kSwitchReads, json::array({"[data-testid=settings-tray]", true})));
  page.click(page.find("[data-testid=settings-autostart]"));
  page.click(page.find("[data-testid=settings-tray]"));
  ASSERT_TRUE(program_answers(program, "get_autostart", json(false)));
  ASSERT_TRUE(program_answers(program, "get_app_settings", json(false), "close_to_tray"));

  program.restart();
  open_general(program.page());
  EXPECT_TRUE(program.page().wait_until(kSwitchReads, json::array({"[data-testid=settings-autostart]", false})));
  EXPECT_TRUE(program.page().wait_until(kSwitchReads, json::array({"[data-testid=settings-tray]", false})));
}

// The update host on loopback over TLS with an authority of this test's own, which only a driven
// window trusts (besides the system's), serving a signed manifest of a far newer version.
TEST(SettingsWindow, CheckingForUpdatesFindsTheNewerVersionOnTheUpdateHost) {
  const TestCertificates certificates = make_test_certificates();
  HttpServer host({.tls_certificate = certificates.server_certificate, .tls_key = certificates.server_key});
  const MinisignSigner signer;
  const json manifest = {
      {"version", "99.0.0"},
      {"notes", "- Faster search"},
      {"platforms",
       {{"linux-x86_64", {{"url", host.url("/pkg")}, {"signature", base64(signer.sign("pkg", "version:99.0.0"))}}}}}};
  host.route("GET", "/tack/updates/latest.json", HttpResponse{.body = manifest.dump()});
  host.route("GET", "/tack/updates/latest.json.minisig",
             HttpResponse{.body = signer.sign(manifest.dump(), "manifest")});
  const TempDir dir;
  write_file(dir / "authority.pem", certificates.authority);

  ProgramWindow program({.env = {{"TESSALYTACK_UPDATE_HOST", host.url("")},
                                 {"TESSALYTACK_UPDATE_PUBLIC_KEY", signer.public_key()},
                                 {"TESSALYTACK_AUTOMATION_CA_FILE", (dir / "authority.pem").string()}}});
  WebDriverSession& page = program.page();
  open_general(page);
  // The daily check may have begun by itself; then its answer is awaited instead.
  if (page.execute("return document.querySelector('[data-testid=update-check]') !== null;") == json(true))
    page.click(page.find("[data-testid=update-check]"));
  EXPECT_TRUE(page.wait_until("return document.querySelector('[data-testid=update-line]')?.innerText === arguments[0];",
                              json::array({"Version 99.0.0 is available"}), std::chrono::seconds(40)))
      << page.execute("return document.querySelector('[data-testid=update-line]')?.innerText;").dump();

  page.click(page.find("[data-testid=update-open]"));
  EXPECT_EQ(page.execute("return document.querySelector('[data-testid=update-title]').innerText;", json::array())
                .get<std::string>(),
            "Tessaly Tack 99.0.0 is available");
}

} // namespace
} // namespace tessalytack::testing
