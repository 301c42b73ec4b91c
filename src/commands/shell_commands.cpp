/*
 * Answers shell calls that arrive as JSON arguments with a reply object. A missing state or a bad
 * argument is rejected with plain text, a failure of the work itself with the error record, and
 * success resolves with a value or null. Each path must answer the call once, so a rejection is
 * followed by a return. Some handlers move the call into a detached thread and answer from there;
 * the others answer on the calling thread.
 */
#include "commands/shell_commands.hpp"

#include "commands/last_export.hpp"
#include "commands/reveal_commands.hpp"
#include "commands/shell_port.hpp"
#include "commands/states.hpp"
#include "commands/window_commands.hpp"
#include "error/command_error.hpp"
#include "library_open/library_open.hpp"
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

void reject_error(Call& call, const error::CommandError& failure) {
  call.reply.reject(Json(error::command_error_to_invoke_value(failure)));
}

// A body's outcome as the call's answer: null or the error record.
void answer(Call& call, const std::expected<void, error::CommandError>& done) {
  if (!done)
    return reject_error(call, done.error());
  call.reply.resolve(nullptr);
}

std::string state_missing_text(std::string_view parameter, std::string_view command) {
  return fmt::format("the state `{}` of command `{}` is not managed", parameter, command);
}

// A required JSON argument by its key; a missing member rejects the call with the reader's text.
const Json* required_argument(Call& call, std::string_view key) {
  // Arguments that are no object count as a missing key, while a present null is returned and left
  // to the caller's type check. The pointer aims into call.args and lives no longer than that
  // value. A null result means the call is already rejected, so the caller must return without a
  // second reply.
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

// The JSON number 5 where a boolean is wanted gives "invalid type: number, expected a boolean".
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
  // Taken and answered on the calling thread; the state check above comes first because take needs
  // a live object.
  call.reply.resolve(open_requests::to_json(pending->take()));
}

void run_get_tray_labels(Call call, const CommandContext&) {
  // The call moves into the thread's body, since nobody waits for a detached thread and the
  // caller's copy ends with this function. The lambda is mutable so that the body can use the
  // reply as a non-const object.
  spawn_task([call = std::move(call)]() mutable {
    auto tray = managed_states().find<shell::TrayState>();
    if (!tray)
      return call.reply.reject(Json(state_missing_text("tray", call.name)));
    shell::TrayLabels labels;
    {
      // The labels are copied out so that the lock is let go before the JSON is built and the
      // reply is sent.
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
    // The argument points into the call that this closure owns, so it stays valid until the body
    // ends.
    const Json* argument = required_argument(call, "labels");
    if (!argument)
      return;
    // The labels are parsed completely before the shell or the stored state is touched, so a
    // malformed argument changes nothing.
    auto labels = shell::tray_labels_from_json(*argument);
    if (!labels)
      return reject_mismatch(call, "labels", labels.error());
    // A missing port is no error here: the labels are still stored. If the port refuses them, the
    // call is rejected and the stored labels stay as they were.
    if (auto shell = managed_states().find<ShellPort>())
      if (auto shown = shell->show_tray_labels(*labels); !shown)
        return reject_error(call, error::command_error_new(error::ErrorCode::internal, std::nullopt, shown.error()));
    {
      std::lock_guard lock(tray->mutex);
      tray->labels = *labels;
    }
    call.reply.resolve(nullptr);
  });
}

void run_get_desktop(Call call, const CommandContext&) {
  spawn_task([call = std::move(call)]() mutable {
    // Unlike the tray labels, the desktop facts need the port, so the call is rejected when none
    // is registered.
    auto shell = managed_states().find<ShellPort>();
    if (!shell)
      return call.reply.reject(Json(state_missing_text("app", call.name)));
    shell::DesktopFacts facts;
    facts.tray = shell->bus_name_has_owner("org.kde.StatusNotifierWatcher") == NameOwner::yes;
    // Outside Hyprland the layout comes from the port, with kLayoutWait passed along. Without an
    // answer, empty text is parsed and the other facts are still sent.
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
  // Checked first because get<bool> throws for another JSON type. The number 1 and the text "true"
  // are both refused, not converted.
  if (!enabled->is_boolean())
    return reject_mismatch(call, "enabled", found_type_text(*enabled, "a boolean"));
  auto done = enabled->get<bool>() ? shell::enable_autostart() : shell::disable_autostart();
  if (!done)
    return reject_error(call, error::command_error_new(error::ErrorCode::internal, std::nullopt, done.error().message));
  call.reply.resolve(nullptr);
}

void run_open_url_external(Call call, const CommandContext&) {
  const Json* url = required_argument(call, "url");
  if (!url)
    return;
  if (!url->is_string())
    return reject_mismatch(call, "url", found_type_text(*url, "a string"));
  // The reference avoids a copy and is valid only for a JSON string, hence the check above. The
  // link is checked before the port is looked up, so a bad link is reported as such even when no
  // port is registered.
  auto checked = shell::check_web_link(url->get_ref<const std::string&>());
  if (!checked) {
    using error::ErrorCode;
    using error::ErrorDetail;
    if (checked.error() == shell::WebLinkRefusal::invalid_url)
      return reject_error(
          call, error::command_error_new(ErrorCode::invalid_request, ErrorDetail::invalid_url, "Not a valid link"));
    return reject_error(call, error::command_error_new(ErrorCode::invalid_request, ErrorDetail::unsupported_url,
                                                       "Only HTTP and HTTPS links are supported"));
  }
  auto shell = managed_states().find<ShellPort>();
  if (!shell)
    return call.reply.reject(Json(state_missing_text("app", call.name)));
  // What is opened is the result of the check, not the argument's text.
  if (auto opened = shell->open(*checked); !opened)
    return reject_error(call, error::command_error_new(error::ErrorCode::internal, std::nullopt, opened.error()));
  call.reply.resolve(nullptr);
}

void run_set_close_to_tray(Call call, const CommandContext& context) {
  // Having no library and having a library without a current database both end in the same
  // missing-state text, which comes before any complaint about the argument.
  auto state = context.library ? context.library->database().current() : nullptr;
  if (!state)
    return call.reply.reject(Json(state_missing_text("state", call.name)));
  const Json* enabled = required_argument(call, "enabled");
  if (!enabled)
    return;
  if (!enabled->is_boolean())
    return reject_mismatch(call, "enabled", found_type_text(*enabled, "a boolean"));
  // The shared pointer keeps this database state alive until the write is done, even if the
  // library lets go of it meanwhile. The setting is passed as a plain bool, so the body needs no
  // JSON.
  spawn_task([call = std::move(call), state, enabled = enabled->get<bool>()]() mutable {
    answer(call, set_close_to_tray(*state, enabled));
  });
}

void run_hide_to_background(Call call, const CommandContext& context) {
  auto state = context.library ? context.library->database().current() : nullptr;
  if (!state)
    return call.reply.reject(Json(state_missing_text("state", call.name)));
  spawn_task([call = std::move(call), state]() mutable {
    // The temporary shared pointer from find lives until the whole statement ends, so the raw
    // pointer stays valid throughout the call. It is null when no port is registered, and then
    // only the setting and its flag change.
    answer(call, hide_to_background(*state, managed_states().find<ShellPort>().get()));
  });
}

void run_reveal_backup(Call call, const CommandContext& context) {
  if (!context.library)
    return call.reply.reject(Json(state_missing_text("library", call.name)));
  auto shell = managed_states().find<ShellPort>();
  if (!shell)
    return call.reply.reject(Json(state_missing_text("app", call.name)));
  const Json* name = required_argument(call, "fileName");
  if (!name)
    return;
  if (!name->is_string())
    return reject_mismatch(call, "fileName", found_type_text(*name, "a string"));
  // This runs on the calling thread, so the library reference and the name inside call.args stay
  // valid for the whole call, and the caller waits for the opener.
  answer(call, reveal_backup(context.library->library(), *shell, name->get_ref<const std::string&>()));
}

void run_reveal_export(Call call, const CommandContext&) {
  auto last = managed_states().find<LastExport>();
  if (!last)
    return call.reply.reject(Json(state_missing_text("last", call.name)));
  auto shell = managed_states().find<ShellPort>();
  if (!shell)
    return call.reply.reject(Json(state_missing_text("app", call.name)));
  // Both states were checked above because the body takes references and cannot be given a null.
  answer(call, reveal_export(*last, *shell));
}

void run_reveal_library_place(Call call, const CommandContext& context) {
  if (!context.library)
    return call.reply.reject(Json(state_missing_text("library", call.name)));
  auto shell = managed_states().find<ShellPort>();
  if (!shell)
    return call.reply.reject(Json(state_missing_text("app", call.name)));
  const Json* text = required_argument(call, "place");
  if (!text)
    return;
  // The reader checks the value and turns it into a Place in one step; its own message becomes the
  // rejection text, so no separate type check is needed.
  auto place = records::read_json<Place>(*text);
  if (!place)
    return reject_mismatch(call, "place", place.error().message);
  // The library, the port and the place are all known to be there by now, so the one reply left is
  // the body's outcome.
  answer(call, reveal_library_place(context.library->library(), *shell, *place));
}

} // namespace tessalytack::commands
