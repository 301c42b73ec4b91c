// Sync in real windows, as people do it on their computers: programs in homes and session buses
// of their own, pointed at the account and relay stand-ins on loopback. B turns sync on from its
// Settings and A, the main computer, pairs it from the dialog that opens by itself; a rename on
// one reaches the other; a third computer is removed and says so; a sign-out is mended from the
// sync dialog with a code from the mailbox; and deleting the account turns sync off.
#include "desktop/sync_world.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace tessalytack::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEmail = "person@example.test";

constexpr const char* kViewIs = R"js(
  const view = document.querySelector('[data-testid=sync-dialog] [data-testid=sync-view]');
  return view !== null && view.dataset.view === arguments[0];
)js";

// The digits a code element shows, read from its spoken form ("1 2 3 4 5 6").
constexpr const char* kCodeDigits = R"js(
  const code = document.querySelector(arguments[0]);
  return code === null ? null : code.getAttribute('aria-label').replaceAll(' ', '');
)js";

// True when the list of computers shows exactly these names, in any order, and the count above it
// says as much.
constexpr const char* kComputersAre = R"js(
  const dialog = document.querySelector('[data-testid=sync-dialog]');
  if (dialog === null || dialog.querySelector('[data-testid=sync-devices]') === null) return false;
  const shown = [...dialog.querySelectorAll('[data-testid=sync-devices] [data-testid=sync-device]')]
    .map((row) => row.querySelector('[data-testid=computer-name]').innerText).sort();
  return JSON.stringify(shown) === JSON.stringify([...arguments[0]].sort()) &&
    dialog.innerText.includes(`${arguments[0].length} computers`);
)js";

// True when the row of that device shows the main mark, and no other row does.
constexpr const char* kMainMarkOn = R"js(
  const rows = [...document.querySelectorAll('[data-testid=sync-devices] [data-testid=sync-device]')];
  const marked = rows.filter((row) => row.querySelector('[data-testid=main-mark]') !== null);
  return marked.length === 1 && marked[0].dataset.device === arguments[0];
)js";

// True when the banner shows that title and offers that action under that label.
constexpr const char* kBannerWithAction = R"js(
  const banner = document.querySelector(`[data-testid=sync-banner][data-banner="${arguments[0]}"]`);
  const action = banner?.querySelector(`[data-testid=banner-action][data-action="${arguments[2]}"]`);
  return banner !== null && banner.querySelector('[data-testid=banner-title]').innerText === arguments[1] &&
    action !== null && action !== undefined && action.innerText === arguments[3];
)js";

constexpr const char* kSixDigits = R"js(
  const code = document.querySelector(arguments[0]);
  return code !== null && /^[0-9]{6}$/.test(code.getAttribute('aria-label').replaceAll(' ', ''));
)js";

constexpr const char* kGone = "return document.querySelector(arguments[0]) === null;";

constexpr const char* kGroupFolded = R"js(
  const toggle = document.querySelector(`[data-testid=settings-group-${arguments[0]}] > button`);
  return toggle !== null && toggle.getAttribute('aria-expanded') === 'false';
)js";

std::string device_row(const std::string& id) { return "[data-testid=sync-device][data-device=\"" + id + "\"]"; }

// Settings, with the group that holds sync and backups open.
void open_sync_settings(WebDriverSession& page) {
  page.click(page.find("[data-testid=row-settings]"));
  page.find("[data-testid=settings-group-backups]");
  if (page.execute(kGroupFolded, json::array({"backups"})).get<bool>())
    page.click(page.find("[data-testid=settings-group-backups] > button"));
  page.find("[data-testid=settings-sync]");
}

void open_sync_dialog(WebDriverSession& page) {
  open_sync_settings(page);
  page.click(page.find("[data-testid=sync-open]"));
  page.find("[data-testid=sync-dialog]");
}

std::string text_of(WebDriverSession& page, const std::string& css) {
  return page.execute("return document.querySelector(arguments[0])?.innerText ?? null;", json::array({css})).dump();
}

// The code the account stand-in last mailed to the address, waited for: the page sends it.
std::string mailed_code(SyncWorld& world, const std::string& email) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (auto code = world.accounts().mailbox(email))
      return *code;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "no code was mailed to " << email;
  return {};
}

// Signs in through the open sign-in dialog with the code the stand-in mailed, and waits for the
// dialog to close.
void sign_in_in_dialog(WebDriverSession& page, SyncWorld& world, const std::string& email) {
  page.type(page.find("[data-testid=signin-email]"), email);
  page.click(page.find("[data-testid=signin-send]"));
  page.type(page.find("[data-testid=signin-code]"), mailed_code(world, email));
  page.click(page.find("[data-testid=signin-submit]"));
  EXPECT_TRUE(page.wait_until(kGone, json::array({"[data-testid=signin-dialog]"}), 20s))
      << text_of(page, "[data-testid=signin-dialog]");
}

bool online_with(const json& status, std::size_t computers) {
  return status.value("enabled", false) && phase_state(status) == "online" && status.at("devices").size() == computers;
}

TEST(SyncWindows, PairingRenamingRemovingSigningInAgainAndDeletingTheAccount) {
  SyncWorld world;
  SyncProgram& a = world.start_program("A");
  // A is the main computer and syncs already.
  ASSERT_NE(world.enable_sync(a, kEmail, "Desk"), nullptr);
  ASSERT_NE(a.wait_for_status([](const json& s) { return online_with(s, 1); }, "A online"), nullptr);
  const std::string a_id = a.device_id();
  WebDriverSession& pa = a.window().page();

  // On B nobody has signed in yet: the person signs in from the sync setup, then turns sync on
  // there, and B waits with a code.
  SyncProgram& b = world.start_program("B");
  WebDriverSession& pb = b.window().page();
  open_sync_dialog(pb);
  ASSERT_TRUE(pb.wait_until(kViewIs, json::array({"setup"})));
  pb.click(pb.find_by_role("button", "Sign in", "[data-testid=setup-signed-out]", 20s));
  sign_in_in_dialog(pb, world, kEmail);
  pb.click(pb.find("[data-testid=sync-open]"));
  ASSERT_TRUE(pb.wait_until(kViewIs, json::array({"setup"})));
  // Signed in, the setup names the main computer this one is to pair with.
  EXPECT_TRUE(pb.wait_until(kTextHas, json::array({"[data-testid=setup-lead]", "Desk is the main computer."}), 20s))
      << text_of(pb, "[data-testid=setup-lead]");
  EXPECT_TRUE(pb.wait_until(kGone, json::array({"[data-testid=setup-signed-out]"})));
  const std::string name_field = pb.find("[data-testid=setup-name]");
  pb.clear(name_field);
  pb.type(name_field, "Laptop");
  pb.click(pb.find_by_role("button", "Turn on sync", "[data-testid=sync-dialog]"));
  ASSERT_TRUE(pb.wait_until(kViewIs, json::array({"waiting"}), 40s)) << text_of(pb, "[data-testid=sync-dialog]");
  ASSERT_TRUE(pb.wait_until(kSixDigits, json::array({"[data-testid=wait-code]"}), 40s))
      << text_of(pb, "[data-testid=sync-dialog]");
  const std::string code = pb.execute(kCodeDigits, json::array({"[data-testid=wait-code]"})).get<std::string>();

  // A's dialog opens by itself with the same digits, and the person says they match.
  ASSERT_TRUE(pa.wait_until(kViewIs, json::array({"pairHub"}), 40s)) << text_of(pa, "body");
  EXPECT_EQ(pa.execute(kCodeDigits, json::array({"[data-testid=pair-code]"})), json(code));
  pa.click(pa.find_by_role("button", "The codes match", "[data-testid=sync-dialog]"));

  // Both show the overview with the two computers, A marked as the main one.
  const std::string b_id = b.device_id();
  for (WebDriverSession* page : {&pa, &pb}) {
    EXPECT_TRUE(page->wait_until(kViewIs, json::array({"overview"}), 40s))
        << text_of(*page, "[data-testid=sync-dialog]");
    EXPECT_TRUE(page->wait_until(kComputersAre, json::array({json::array({"Desk", "Laptop"})}), 40s))
        << text_of(*page, "[data-testid=sync-dialog]");
    EXPECT_TRUE(page->wait_until(kMainMarkOn, json::array({a_id})));
  }

  // A rename through B's computer menu reaches A.
  pb.click(pb.find(device_row(b_id) + " [data-testid=device-menu]"));
  pb.click(pb.find("[data-testid=device-rename]"));
  const std::string rename_field = pb.find("[data-testid=rename-field]");
  pb.clear(rename_field);
  pb.type(rename_field, "Travel laptop");
  pb.click(pb.find("[data-testid=rename-save]"));
  EXPECT_TRUE(pb.wait_until(kComputersAre, json::array({json::array({"Desk", "Travel laptop"})}), 40s))
      << text_of(pb, "[data-testid=sync-dialog]");
  EXPECT_TRUE(pa.wait_until(kComputersAre, json::array({json::array({"Desk", "Travel laptop"})}), 40s))
      << text_of(pa, "[data-testid=sync-dialog]");

  // A third computer joins, is removed from A through its menu, and says so on its own page.
  SyncProgram& c = world.start_program("C");
  ASSERT_NE(world.enable_sync(c, kEmail, "Spare"), nullptr);
  ASSERT_TRUE(pa.wait_until(kViewIs, json::array({"pairHub"}), 40s)) << text_of(pa, "[data-testid=sync-dialog]");
  pa.click(pa.find_by_role("button", "The codes match", "[data-testid=sync-dialog]"));
  ASSERT_NE(c.wait_for_status([](const json& s) { return online_with(s, 3); }, "C online beside A and B"), nullptr);
  const std::string c_id = c.device_id();
  WebDriverSession& pc = c.window().page();
  open_sync_dialog(pc);
  ASSERT_TRUE(pa.wait_until(kComputersAre, json::array({json::array({"Desk", "Travel laptop", "Spare"})}), 40s))
      << text_of(pa, "[data-testid=sync-dialog]");
  pa.click(pa.find(device_row(c_id) + " [data-testid=device-menu]"));
  pa.click(pa.find_by_role("menuitem", "Remove…"));
  pa.find("[data-testid=remove-confirm]");
  pa.click(pa.find_by_role("button", "Remove", "[data-testid=remove-confirm]"));
  EXPECT_TRUE(pa.wait_until(kComputersAre, json::array({json::array({"Desk", "Travel laptop"})}), 40s))
      << text_of(pa, "[data-testid=sync-dialog]");
  EXPECT_TRUE(pc.wait_until(
      kBannerWithAction,
      json::array({"phase:revoked", "This computer was removed from sync.", "addAgain", "Add again"}), 40s))
      << text_of(pc, "[data-testid=sync-dialog]");

  // Signed out, B pauses and says so; its sign-in dialog signs in again with the mailed code.
  ASSERT_EQ(b.invoke("sign_out").at("email"), nullptr);
  ASSERT_TRUE(pb.wait_until(
      kBannerWithAction,
      json::array({"phase:signedOut", "You were signed out. Sign in to go on syncing.", "signIn", "Sign in"}), 40s))
      << text_of(pb, "[data-testid=sync-dialog]");
  pb.click(pb.find("[data-testid=sync-banner][data-banner=\"phase:signedOut\"] [data-testid=banner-action]"));
  sign_in_in_dialog(pb, world, kEmail);
  EXPECT_NE(b.wait_for_status([](const json& s) { return online_with(s, 2); }, "B online again", 40s), nullptr);

  // The deletion dialog deletes the account, and sync is off afterwards.
  open_sync_settings(pb);
  pb.click(pb.find("[data-testid=account-delete]"));
  pb.click(pb.find("[data-testid=delete-start]"));
  pb.click(pb.find("[data-testid=delete-now]"));
  EXPECT_TRUE(
      pb.wait_until(kTextHas, json::array({"[data-testid=delete-dialog-title]", "Your account is deleted"}), 20s))
      << text_of(pb, "[data-testid=delete-dialog]");
  pb.click(pb.find("[data-testid=delete-done]"));
  EXPECT_NE(b.wait_for_status([](const json& s) { return !s.value("enabled", true); }, "sync off on B", 40s), nullptr);
  EXPECT_TRUE(pb.wait_until(kGone, json::array({"[data-testid=account-line]"})));
  EXPECT_TRUE(pb.wait_until(kGone, json::array({"[data-testid=sync-short]"})));
  // The account is gone from the service: no code can be sent to its address any more.
  EXPECT_TRUE(a.bridge("send_sign_in_code", {{"email", kEmail}}).contains("error"));
}

} // namespace
} // namespace tessalytack::testing
