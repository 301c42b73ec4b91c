/*
 * Turns start arguments and environment variables into the settings a driven window runs with, and
 * ties WebKit's automation to the interface's view. The functions that read a variable also
 * require Automation::on, and return null or nothing otherwise. For a session, control runs from
 * allow_automation() through the automation-started signal to on_automation_started(), which
 * connects create-web-view on that session; both handlers share one AutomationData, owned by the
 * first connection.
 */
#include "desktop/automation.hpp"

#include "base/diag.hpp"
#include "base/files.hpp"
#include "values/white_space.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tessalytack::desktop {
namespace {

class FolderFileDialogs final : public commands::FileDialogs {
public:
  explicit FolderFileDialogs(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::expected<std::optional<std::filesystem::path>, std::string> choose_file_to_open() override {
    // Read again at each call, so a test can change the answer between two dialogs. An unreadable
    // file counts as a closed dialog, not as an error.
    const auto written = files::read(folder_ / "open");
    if (!written)
      return std::optional<std::filesystem::path>();
    // Trimmed so that a trailing newline does not become part of the path. The view points into
    // written, hence the copy on return.
    const std::string_view path = values::trim_white_space(*written);
    if (path.empty())
      return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(std::string(path));
  }

  std::expected<std::optional<std::filesystem::path>, std::string>
  choose_file_to_save(const commands::SaveFileRequest& request) override {
    return std::optional<std::filesystem::path>(folder_ / request.file_name);
  }

private:
  std::filesystem::path folder_;
};

struct AutomationData {
  std::string name;
  std::string version;
  InterfaceView* view;
};

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<AutomationData*>(data)->view->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer user_data) {
  auto* data = static_cast<AutomationData*>(user_data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, data->name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that are not read stay 0, so "2.5" gives 2, 5, 0; a text that starts with no number
  // leaves the version unset.
  if (std::sscanf(data->version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1)
    webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

// Loopback addresses besides the public ones; the local networks stay refused.
bool public_or_loopback(const net::IpAddress& address) {
  if (address.is_v4 ? address.bytes[0] == 127 : address == *net::IpAddress::from_text("::1"))
    return true;
  return net::is_public_ip(address);
}

// The reader's and the feeds' admission of loopback, asked for by a driven window's tests alone.
std::optional<net::AddressFilter> loopback_admission(Automation automation) {
  const char* loopback = std::getenv("TESSALYTACK_AUTOMATION_LOOPBACK_PAGES");
  // The null test must come first, since a string_view cannot be built from a null pointer. Only
  // the exact text "1" counts, not "true".
  if (automation != Automation::on || loopback == nullptr || std::string_view(loopback) != "1")
    return std::nullopt;
  return public_or_loopback;
}

} // namespace

Automation automation_requested(std::span<const std::string> args) {
  return std::ranges::find(args, kAutomationFlag) != args.end() ? Automation::on : Automation::off;
}

void allow_automation(WebKitWebContext* context, const interface::AppRecord& app, InterfaceView& view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  auto* data = new AutomationData{std::string(app.product_name), std::string(app.version), &view};
  // The notifier deletes the data when GLib drops this connection; the sessions' own handlers only
  // borrow it.
  g_signal_connect_data(
      context, "automation-started", G_CALLBACK(on_automation_started), data,
      [](gpointer pointer, GClosure*) { delete static_cast<AutomationData*>(pointer); }, GConnectFlags{});
}

std::shared_ptr<commands::FileDialogs> automation_file_dialogs(Automation automation) {
  const char* folder = std::getenv("TESSALYTACK_AUTOMATION_FILES");
  // An empty value counts as unset; as a folder it would make the paths relative to the working
  // directory.
  if (automation != Automation::on || folder == nullptr || *folder == '\0')
    return nullptr;
  return std::make_shared<FolderFileDialogs>(folder);
}

std::optional<net::FetchLimits> automation_reader_limits(Automation automation) {
  const auto filter = loopback_admission(automation);
  if (!filter)
    return std::nullopt;
  net::FetchLimits limits = net::reader_offline_limits;
  limits.address_filter = *filter;
  return limits;
}

std::optional<net::AddressFilter> automation_feed_filter(Automation automation) {
  return loopback_admission(automation);
}

std::optional<std::string> automation_update_authority(Automation automation) {
  const char* file = std::getenv("TESSALYTACK_AUTOMATION_CA_FILE");
  if (automation != Automation::on || file == nullptr || *file == '\0')
    return std::nullopt;
  auto text = files::read(file);
  // An empty file is reported like an unreadable one, so a returned text is never empty.
  if (!text || text->empty()) {
    diag("Tessaly Tack: the automation's certificate authority cannot be read: {}", file);
    return std::nullopt;
  }
  return std::move(*text);
}

} // namespace tessalytack::desktop
