/*
 * Settles the kept sign-in in two separate visits to its slot: the first drops it when it is too
 * old, the second takes it out for a running client. When it is still fresh and no client runs, it
 * stays for a later call.
 */
#include "sync_service/start_over.hpp"

#include "sync_service/event_log_lines.hpp"

namespace tessalytack::sync_service {

void hand_over_start_over(const SyncSurroundings& surroundings) {
  SyncState& sync = *surroundings.state;
  const Clock& clock = *surroundings.clock;
  const bool expired = sync.with_start_over_handoff([&](std::optional<StartOverSignIn>& kept) {
    if (!kept)
      return false;
    const auto now = clock.steady_now();
    // A kept time ahead of now counts as age zero, so the sign-in stays.
    const auto age = now > kept->kept_at ? now - kept->kept_at : SteadyTime::duration::zero();
    if (age <= kStartOverLifetime)
      return false;
    kept.reset();
    sync.with_live([&](LiveSyncState& live) {
      record_log_line(live, clock.utc_now(), "start over: the sign-in grew too old before sync connected");
      live.error = SyncErrorCode::StaleSignIn;
    });
    return true;
  });
  if (expired) {
    (void)emit_sync_status(surroundings);
    return;
  }
  const auto send = sync.running_sync_client();
  if (!send)
    return;
  // The slot is emptied before the send, so a second call cannot deliver the same sign-in; a
  // failed send does not put it back.
  const auto kept = sync.with_start_over_handoff(
      [](std::optional<StartOverSignIn>& slot) { return std::exchange(slot, std::nullopt); });
  if (!kept)
    return;
  const bool delivered = send(sync::ClientRequest{sync::ClientRequest::StartOver{kept->token}});
  sync.log->append_now(delivered ? "start over: the sign-in went to the client"
                                 : "start over: the client stopped before it got the sign-in");
}

} // namespace tessalytack::sync_service
