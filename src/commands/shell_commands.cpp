#include "commands/shell_commands.hpp"

#include "commands/shell_port.hpp"
#include "commands/states.hpp"
#include "open_requests.hpp"
#include "shell/autostart.hpp"
#include "shell/desktop_facts.hpp"
#include "shell/package_kind.hpp"
#include "shell/tray_labels.hpp"
#include "shell/web_link.hpp"

#include <fmt/format.h>

#include <thread>

namespace tessalytack::commands {
namespace {

constexpr auto kLayoutWait = std::chrono::seconds(2);

// The error record a failed body answers with; `detail` is left out when there is none.
Json error_record(std::string_view code, std::string_view message, std::string_view detail = {}) {
  Json record{{"code", code}, {"message", message}};
  if (!detail.empty())
    record["detail"] = detail;
  return record;
}

std::string state_missing_text(std::string_view parameter, std::string_view command) {
  return fmt::format("the state `{}` of command `{}` is not managed", parameter, command);
}

// A required JSON argument by its key; a missing member rejects the call with the reader's text.
const Json* required_argument(Call& call, std::string_view key) {
  if (call.args.is_object())
    if (auto found = call.args.find(key); found != call.args.end())
      return &*found;
  call.reply.reject(Json(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                     call.name, call.name, key)));
  return nullptr;
}

void reject_mismatch(Call& call, std::string_view key, std::string_view description) {
  call.reply.reject(Json(fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, description)));
}

std::string found_type_text(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", value.type_name(), expected);
}

// Runs a task command's body off the main thread; the body answers its own call.
void spawn_task(std::move_only_function<void()> body) { std::thread(std::move(body)).detach(); }

} // namespace

void run_take_pending_opens(Call call, const CommandContext&) {
  auto pending = managed_states().find<open_requests::PendingOpens>();
  if (!pending)
    return call.reply.reject(Json(state_missing_text("pending", call.name)));
  call.reply.resolve(open_requests::to_json(pending->take()));
}

void run_get_tray_labels(Call call, const CommandContext&) {
  spawn_task([call = std::move(call)]() mutable {
    auto tray = managed_states().find<shell::TrayState>();
    if (!tray)
      return call.reply.reject(Json(state_missing_text("tray", call.name)));
    shell::TrayLabels labels;
    {
      std::lock_guard lock(tray->mutex);
      labels = tray->labels;
    }
    call.reply.resolve(to_json(labels));
  });
}

void run_set_tray_labels(Call call, const CommandContext&) {
  spawn_task([call = std::move(call)]() mutable {
    auto tray = managed_states().find<shell::TrayState>();
    if (!tray)
      return call.reply.reject(Json(state_missing_text("tray", call.name)));
    const Json* argument = required_argument(call, "labels");
    if (!argument)
      return;
    auto labels = shell::tray_labels_from_json(*argument);
    if (!labels)
      return reject_mismatch(call, "labels", labels.error());
    if (auto shell = managed_states().find<ShellPort>())
      if (auto shown = shell->show_tray_labels(*labels); !shown)
        return call.reply.reject(error_record("internal", shown.error()));
    {
      std::lock_guard lock(tray->mutex);
      tray->labels = *labels;
    }
    call.reply.resolve(nullptr);
  });
}

void run_get_desktop(Call call, const CommandContext&) {
  spawn_task([call = std::move(call)]() mutable {
    auto shell = managed_states().find<ShellPort>();
    if (!shell)
      return call.reply.reject(Json(state_missing_text("app", call.name)));
    shell::DesktopFacts facts;
    facts.tray = shell->bus_name_has_owner("org.kde.StatusNotifierWatcher") == NameOwner::yes;
    if (shell::is_hyprland())
      facts.buttons = shell::hyprland_layout(shell::hyprland_floating());
    else
      facts.buttons = shell::decoration_layout(shell->decoration_layout(kLayoutWait).value_or(""));
    facts.appimage = shell::running_appimage().has_value();
    call.reply.resolve(to_json(facts));
  });
}

void run_get_autostart(Call call, const CommandContext&) { call.reply.resolve(shell::autostart_is_on()); }

void run_set_autostart(Call call, const CommandContext&) {
  const Json* enabled = required_argument(call, "enabled");
  if (!enabled)
    return;
  if (!enabled->is_boolean())
    return reject_mismatch(call, "enabled", found_type_text(*enabled, "a boolean"));
  auto done = enabled->get<bool>() ? shell::enable_autostart() : shell::disable_autostart();
  if (!done)
    return call.reply.reject(error_record("internal", done.error().message));
  call.reply.resolve(nullptr);
}

void run_open_url_external(Call call, const CommandContext&) {
  const Json* url = required_argument(call, "url");
  if (!url)
    return;
  if (!url->is_string())
    return reject_mismatch(call, "url", found_type_text(*url, "a string"));
  auto checked = shell::check_web_link(url->get_ref<const std::string&>());
  if (!checked) {
    if (checked.error() == shell::WebLinkRefusal::invalid_url)
      return call.reply.reject(error_record("invalid_request", "Not a valid link", "invalid_url"));
    return call.reply.reject(
        error_record("invalid_request", "Only HTTP and HTTPS links are supported", "unsupported_url"));
  }
  auto shell = managed_states().find<ShellPort>();
  if (!shell)
    return call.reply.reject(Json(state_missing_text("app", call.name)));
  if (auto opened = shell->open(*checked); !opened)
    return call.reply.reject(error_record("internal", opened.error()));
  call.reply.resolve(nullptr);
}

} // namespace tessalytack::commands
