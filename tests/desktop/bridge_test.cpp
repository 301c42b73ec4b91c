// The bridge inside a real web view (under Xvfb): events emitted from any thread reach the page's
// listeners in the order each thread emitted them, and an unsubscribed listener hears nothing more.
#include "desktop/bridge.hpp"
#include "desktop/interface_scheme.hpp"
#include "desktop/interface_view.hpp"
#include "desktop/main_loop.hpp"
#include "desktop/main_window.hpp"
#include "interface/embedded_assets.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace tessalytack::desktop {
namespace {

using nlohmann::json;

// Runs the main loop until the condition holds or the time is up.
template <typename Condition>
bool spin_until(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    // FALSE keeps the iteration from blocking, so the deadline is looked at even when no event
    // comes; the short sleep then keeps the loop from taking a whole core.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Evaluates a script in the page's own world and gives its value as JSON text.
std::string evaluate(WebKitWebView* view, const std::string& script) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* out = static_cast<Result*>(data);
        // Null when the script threw; the text then stays empty.
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
        if (value) {
          char* text = jsc_value_to_string(value);
          out->text = text;
          g_free(text);
          g_object_unref(value);
        }
        // Set on both paths, so a failing script ends the wait below as well.
        out->done = true;
      },
      &result);
  EXPECT_TRUE(spin_until([&] { return result.done; }));
  return result.text;
}

class BridgeInView : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    claim_main_thread();
  }

  BridgeInView()
      : web_context_(GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new())), window_(context_.window, [] {}),
        view_(web_context_.get(), Automation::off),
        bridge_(view_, window_, context_, {}, states_, tessalytack::testing::test_runtime()) {
    // Registered before the page is loaded, so that the web context knows the scheme when it is
    // first asked for it.
    register_interface_scheme(web_context_.get(), interface::embedded_assets(), context_.policy);
    window_.set_content(view_.widget());
    view_.load_interface();
    // The end of loading alone is not enough: typeof gives "undefined" until the bridge object
    // exists in the page, and the tests use it at once.
    EXPECT_TRUE(spin_until([&] {
      return !webkit_web_view_is_loading(view_.view()) &&
             evaluate(view_.view(), "String(typeof window.__TESSALY_BRIDGE__)") == "object";
    }));
  }

  // Order matters: members are built from top to bottom and bridge_ takes view_, window_, context_
  // and states_, so it comes last and is destroyed first.
  interface::AppContext context_ = interface::build_app_context();
  commands::States states_;
  GObjectPtr<WebKitWebContext> web_context_;
  MainWindow window_;
  InterfaceView view_;
  Bridge bridge_;
};

TEST_F(BridgeInView, EventsFromManyThreadsArriveInEachThreadsOrder) {
  // stop() runs before an event is sent, so __late must stay 0. The final 'ready' gives the script
  // a plain value to return.
  evaluate(view_.view(), R"js(
    window.__seen = [];
    window.__late = 0;
    const stop = __TESSALY_BRIDGE__.listen('library-invalidated', () => { window.__late += 1; });
    stop();
    __TESSALY_BRIDGE__.listen('bookmark-changed', (payload) => window.__seen.push(payload));
    'ready'
  )js");
  constexpr int kThreads = 3;
  constexpr int kEach = 100;
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t)
    emitters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The text holds a non-ASCII letter, quotation marks and U+2028, which older JavaScript
        // took as a line end inside string literals, so escaping on the way to the page is tested
        // too.
        bridge_.emit(events::EventName::bookmark_changed,
                     commands::Json{{"thread", t}, {"index", i}, {"text", "ä \u2028 \"quoted\""}});
        bridge_.emit(events::EventName::library_invalidated, commands::Json::object());
      }
    });
  // The main loop does not run during these joins, so emit must return without waiting for the
  // page, or the test would hang.
  for (auto& emitter : emitters)
    emitter.join();

  ASSERT_TRUE(spin_until([&] { return evaluate(view_.view(), "String(window.__seen.length)") == "300"; }));
  json seen = json::parse(evaluate(view_.view(), "JSON.stringify(window.__seen)"));
  std::vector<int> next(kThreads, 0);
  for (const json& payload : seen) {
    int thread = payload.at("thread");
    // One counter for each thread: payloads of different threads may mix, but index 5 of thread 1
    // has to follow index 4 of thread 1.
    EXPECT_EQ(payload.at("index"), next[thread]++);
    EXPECT_EQ(payload.at("text"), "ä \u2028 \"quoted\"");
  }
  EXPECT_EQ(evaluate(view_.view(), "String(window.__late)"), "0");
}

} // namespace
} // namespace tessalytack::desktop
