/*
 * Runs the update check and keeps what it found for the page and for an installation.
 * updates_setup builds the settings from the environment, the build and the caller's addresses,
 * and an Updates object is made from them. Its check asks check_for_update, stores the update
 * found as pending, and turns the result into a status that emit both keeps and sends to the page.
 */
#include "shell/updates/updates.hpp"

#include "base/diag.hpp"
#include "base/files.hpp"
#include "net/service.hpp"
#include "values/white_space.hpp"

#include <cstdlib>

#ifndef TT_UPDATE_PUBLIC_KEY
#define TT_UPDATE_PUBLIC_KEY ""
#endif

namespace tessalytack::shell::updates {

bool channel_turns_updater_off(const std::filesystem::path& file) {
  const auto text = files::read(file);
  return text && values::trim_white_space(*text) == "aur";
}

UpdatesSetup updates_setup(const OutsideAddresses& addresses, std::string_view version, const Clock& clock) {
  const char* key = std::getenv("TESSALYTACK_UPDATE_PUBLIC_KEY");
  std::string host = addresses.update_host;
  while (host.ends_with('/'))
    host.pop_back();
  UpdatesSetup setup;
  // A set variable wins over the built-in key even when its value is empty, and the updater then
  // counts as not configured. An empty host leaves the manifest address empty instead of a bare
  // path, which updater_configured and check test for.
  setup.updater = {.manifest_url = host.empty() ? std::string() : host + "/tack/updates/latest.json",
                   .public_key = key ? std::string(key) : std::string(TT_UPDATE_PUBLIC_KEY),
                   .current_version = std::string(version),
                   .package_kind = package_kind()};
  setup.changelog_base = host.empty() ? std::string() : host + "/tack/changelog/";
  setup.now = [&clock] { return clock.utc_now(); };
  return setup;
}

bool updater_configured(const UpdatesSetup& setup) {
  return !setup.updater.manifest_url.empty() && !setup.updater.public_key.empty();
}

Updates::Updates(io::Transfers& transfers, UpdatesSetup setup) : transfers_(transfers), setup_(std::move(setup)) {}

void Updates::trust_also(std::string_view authority) {
  // A non-empty authority replaces the system's, so the system's list is copied in before adding
  // to it. The line break keeps one PEM block's end line from running into the next block's first
  // line.
  std::string trusted = setup_.updater.authority.empty() ? net::system_authorities() : setup_.updater.authority;
  if (!trusted.empty() && !trusted.ends_with('\n'))
    trusted += '\n';
  setup_.updater.authority = trusted + std::string(authority);
}

UpdateStatus Updates::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void Updates::emit(events::EventSink& sink, const UpdateStatus& status) {
  {
    std::lock_guard lock(status_mutex_);
    status_ = status;
  }
  // Sent after the lock is released, so a sink that calls status() in turn does not deadlock.
  sink.emit(events::EventName::update_status, to_json(status));
}

std::optional<WallTime> Updates::last_check() const {
  std::lock_guard lock(last_check_mutex_);
  return last_check_;
}

std::optional<Update> Updates::pending() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

void Updates::set_pending(std::optional<Update> update) {
  std::lock_guard lock(pending_mutex_);
  pending_ = std::move(update);
}

std::shared_ptr<CancelSignal> Updates::new_cancel() {
  auto signal = std::make_shared<CancelSignal>(false);
  std::lock_guard lock(cancel_mutex_);
  cancel_ = signal;
  return signal;
}

std::shared_ptr<CancelSignal> Updates::take_cancel() {
  std::lock_guard lock(cancel_mutex_);
  return std::exchange(cancel_, nullptr);
}

UpdateStatus Updates::available(const Update& update) const {
  return {.state = UpdateState::available,
          .version = update.version,
          .notes = note_lines(update.notes.value_or("")),
          .notes_url = setup_.changelog_base + "#" + update.version};
}

UpdateStatus Updates::check(events::EventSink& sink) {
  const UpdateStatus before = status();
  switch (before.state) {
  case UpdateState::checking:
  case UpdateState::downloading:
  case UpdateState::installing:
  case UpdateState::pacman:
    return before;
  default:
    break;
  }
  // With an update in view (or a failed installation) the page keeps showing it while we look.
  const bool quiet = before.state == UpdateState::available || before.state == UpdateState::failed;
  if (!quiet)
    emit(sink, UpdateStatus::of(UpdateState::checking));
  // Taken before the request, so a check that fails or has no host also counts as the last check.
  const WallTime at = setup_.now();
  {
    std::lock_guard lock(last_check_mutex_);
    last_check_ = at;
  }

  UpdateStatus result;
  std::expected<std::optional<Update>, UpdaterError> found =
      std::unexpected(UpdaterError{UpdaterError::Kind::failed, "this build has no update host"});
  if (!setup_.updater.manifest_url.empty())
    found = check_for_update(transfers_, setup_.updater);
  if (found && found->has_value()) {
    // Pending is set before the status goes out, so whoever reacts to `available` finds the update
    // stored.
    set_pending(**found);
    result = available(**found);
  } else if (found) {
    set_pending(std::nullopt);
    result = UpdateStatus::checked(UpdateState::up_to_date, check_time_text(at));
  } else if (found.error().means_no_entry() && setup_.updater.package_kind != PackageKind::none) {
    // A known package kind without an entry is shown as up to date, since the manifest was read
    // and offers this system nothing.
    diag("Tessaly Tack: no update for this system: {}", found.error().text);
    set_pending(std::nullopt);
    result = UpdateStatus::checked(UpdateState::up_to_date, check_time_text(at));
  } else {
    if (found.error().means_no_entry())
      diag("Tessaly Tack: the update check failed: the binary has no bundle type, {}", found.error().text);
    else
      diag("Tessaly Tack: the update check failed: {}", found.error().text);
    // A failed check does not touch pending, and a quiet one puts the earlier status back, so an
    // update in view survives a lost connection.
    result = quiet ? before : UpdateStatus::checked(UpdateState::check_failed, check_time_text(at));
  }
  emit(sink, result);
  return result;
}

} // namespace tessalytack::shell::updates
