/*
 * Plays scripted runs of several sync devices against an in-process relay and reports on standard
 * output what each step showed. run_scenario picks a script by name and builds a fresh Scenario
 * for it, which adds devices, feeds requests to their sessions and routes the resulting events.
 * The scripts then settle the network and check the sessions, the relay and the library dumps. The
 * first step that does not hold ends the run with 1. Scripts share the clock, the random source
 * and the library key held by the Scenario, so the order of steps decides what each one sees.
 */
#include "sync_scenarios.hpp"

#include "tests/sync/session_network.hpp"

#include "sync/crypto/sealing.hpp"
#include "sync/store/store.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <utility>

namespace tessalytack::sync::testing {
namespace {

using Update = SessionEvent::PairingUpdate;

// A step that must hold; prints what failed.
bool check(bool held, const char* what) {
  if (!held)
    std::printf("failed: %s\n", what);
  return held;
}

// Ends the scenario with 1 when the step did not hold.
#define TRY_STEP(condition, what)                                                                                      \
  do {                                                                                                                 \
    if (!check((condition), (what)))                                                                                   \
      return 1;                                                                                                        \
  } while (false)

template <typename E> std::vector<E> seen_of(const Endpoint& node) {
  std::vector<E> found;
  for (const auto& event : node.seen)
    if (const auto* each = std::get_if<E>(&event.body))
      found.push_back(*each);
  return found;
}

std::vector<Update> seen_updates(const Endpoint& node, Update::Kind kind) {
  std::vector<Update> found;
  for (const auto& update : seen_of<Update>(node))
    if (update.kind == kind)
      found.push_back(update);
  return found;
}

// One network for one script: each scenario method adds its own devices and expects to start from
// an empty network, so an instance is used for a single run.
class Scenario : public SessionNetwork {
public:
  // The seed fixes the key and, through later draws, the bookmark addresses and titles. Each key
  // byte is the low 8 bits of one draw, so a new draw placed before this loop changes all that
  // follows.
  Scenario(const std::filesystem::path& folder, std::uint64_t seed) : SessionNetwork(folder), random_(seed) {
    for (auto& byte : key_)
      byte = static_cast<std::uint8_t>(random_());
  }

  // A pending device with bookmarks of its own joins a library that two devices already share.
  // Passing needs the pairing on both sides, the new device in every roster, and equal libraries
  // on all three.
  int pair() {
    Node& hub = add(1);
    Node& member = add(3);
    share_library(hub, key_);
    Node& joining = add(2, DeviceStatus::pending);
    add_bookmarks(hub, 200, "hub");
    add_bookmarks(joining, 20, "joining");
    for (Node* node : {&hub, &member, &joining})
      open(*node);
    TRY_STEP(settle_all(), "the devices did not sign in");
    TRY_STEP(pair_through(hub, joining), "the pairing did not complete");
    for (Node* node : {&hub, &member, &joining}) {
      const auto& roster = node->session.library().roster;
      // The entry must carry the joining device's public key as well as its id; the 2 matches the
      // number it was added with. A session without a roster counts as not listing it.
      const bool listed = roster && std::ranges::any_of(roster->devices, [&](const RosterEntry& entry) {
                            return entry.id == joining.id && entry.key == key_of(2).public_key();
                          });
      std::printf("%s's roster lists the new device: %s\n", name(*node).c_str(), listed ? "yes" : "no");
      TRY_STEP(listed, "a roster misses the new device");
    }
    TRY_STEP(settled_and_equal({&hub, &member, &joining}), "the libraries differ");
    return done("pair");
  }

  // The shared key starts at epoch 5, so one removal must bring the hub and the member to epoch 6,
  // and frames sealed from then on must stay closed to the removed device's keys.
  int remove() {
    Node& hub = add(1);
    Node& member = add(2);
    Node& removed = add(3);
    share_library(hub, key_, 5);
    add_bookmarks(hub, 100, "hub");
    for (Node* node : {&hub, &member, &removed})
      open(*node);
    TRY_STEP(settled_and_equal({&hub, &member, &removed}), "the first sync did not converge");
    // A copy, taken before the removal: these are the keys the device could have kept. The tap's
    // length marks where the frames to try against them begin.
    const auto removed_keys = removed.session.keys();
    const std::size_t tapped_before = relay_.tap.size();
    // Only what the hub sends because of the removal may count as telling the relay.
    hub.seen.clear();
    route(hub, hub.ask(ClientRequest::RemoveDevice{removed.id}, now_));
    bool told = false;
    for (const auto& text : seen_of<SessionEvent::SendText>(hub))
      if (auto control = decode_control(text.text); control && std::holds_alternative<Control::Epoch>(control->body))
        told = std::get<Control::Epoch>(control->body).epoch == 6;
    std::printf("the hub seals at epoch %u and told the relay epoch 6: %s\n",
                hub.session.send_state().epoch.value_or(0), told ? "yes" : "no");
    TRY_STEP(told && hub.session.send_state().epoch == 6u, "the hub made no key at epoch 6");
    TRY_STEP(settle_all(), "the rekey did not settle");
    std::printf("the member holds epoch 6: %s\n", member.session.keys().contains(6) ? "yes" : "no");
    TRY_STEP(member.session.keys().contains(6), "the member did not rekey");
    // Fresh edits on both sides make sealed traffic after the removal; without any, none_opens
    // would fail for want of a frame to try.
    add_bookmarks(hub, 10, "hub after");
    add_bookmarks(member, 10, "member after");
    TRY_STEP(settled_and_equal({&hub, &member}), "the remaining devices differ");
    TRY_STEP(none_opens(tapped_before, removed_keys), "a removed device reads on");
    return done("remove");
  }

  // A second removal while the members still fetch the first one's key: every member ends with the
  // newest key, and neither removed device reads what was sealed after its removal.
  int rekey_race() {
    // Starts at epoch 5 like the plain removal, but removes two devices, so the newest epoch must
    // be 5 + 2 = 7.
    Node& hub = add(1);
    Node& member = add(2);
    Node& first = add(3);
    Node& second = add(4);
    share_library(hub, key_, 5);
    add_bookmarks(hub, 50, "hub");
    for (Node* node : {&hub, &member, &first, &second})
      open(*node);
    TRY_STEP(settled_and_equal({&hub, &member, &first, &second}), "the first sync did not converge");
    const auto first_keys = first.session.keys();
    const std::size_t first_tapped = relay_.tap.size();
    // There is no settle_all after this route on purpose: settling would let the member finish
    // fetching the key of epoch 6, and the two removals would no longer overlap.
    route(hub, hub.ask(ClientRequest::RemoveDevice{first.id}, now_));
    // The member hears of epoch 6 and asks; the hub removes the second device before it answers.
    for (auto& delivery : std::exchange(relay_.inbox(member.id), {}))
      if (auto* text = std::get_if<RelayDelivery::Text>(&delivery.body))
        route(member, member.step(SessionInput::Text{text->text}, now_));
    std::printf("the member asked for the key of epoch 6: %s\n", member.session.rekey_pending() ? "yes" : "no");
    // If the request is not outstanding here there is no race, and the rest would prove nothing
    // about one.
    TRY_STEP(member.session.rekey_pending(), "the member did not ask");
    // Each removed device has its own key copy and tap position, as they lose access at different
    // moments. Frames between the two positions are tried with the first device's keys only.
    const auto second_keys = second.session.keys();
    const std::size_t second_tapped = relay_.tap.size();
    route(hub, hub.ask(ClientRequest::RemoveDevice{second.id}, now_));
    TRY_STEP(settle_all(), "the rekeys did not settle");
    add_bookmarks(hub, 10, "hub after");
    add_bookmarks(member, 10, "member after");
    TRY_STEP(settled_and_equal({&hub, &member}), "the remaining devices differ");
    // The keys are ordered by epoch, so the last entry is the newest.
    const auto newest = member.session.keys().rbegin()->first;
    std::printf("the hub seals at %u, the member holds %u and seals at %u\n",
                hub.session.send_state().epoch.value_or(0), newest, member.session.send_state().epoch.value_or(0));
    TRY_STEP(newest == 7 && member.session.send_state().epoch == 7u && hub.session.send_state().epoch == 7u,
             "the member is not at epoch 7");
    TRY_STEP(none_opens(first_tapped, first_keys), "the first removed device reads on");
    TRY_STEP(none_opens(second_tapped, second_keys), "the second removed device reads on");
    return done("rekey-race");
  }

  // Moves the hub role from one device to another at the latter's request, then checks that edits
  // made on both sides still converge.
  int handover() {
    Node& old_hub = add(1);
    Node& asking = add(2);
    Node& member = add(3);
    share_library(old_hub, key_);
    add_bookmarks(old_hub, 100, "first hub");
    for (Node* node : {&old_hub, &asking, &member})
      open(*node);
    TRY_STEP(settled_and_equal({&old_hub, &asking, &member}), "the first sync did not converge");
    route(asking, asking.ask(ClientRequest::AskToBeHub{}, now_));
    TRY_STEP(settle_all(), "the request did not arrive");
    // The answer is kept back from route until its order has been checked.
    const auto answer = old_hub.ask(ClientRequest::AnswerHubRequest{true}, now_);
    std::ptrdiff_t set_hub_at = -1;
    std::ptrdiff_t answer_at = -1;
    for (std::size_t at = 0; at < answer.size(); ++at) {
      if (const auto* text = std::get_if<SessionEvent::SendText>(&answer[at].body))
        if (auto control = decode_control(text->text);
            control && std::holds_alternative<Control::SetHub>(control->body))
          set_hub_at = static_cast<std::ptrdiff_t>(at);
      // Keeps the first frame, while the loop keeps the last SetHub, so the check below asks that
      // even the last SetHub precedes every frame. With SetHub at 0 and a frame at 1 it holds;
      // with no frame, 0 < -1 fails.
      if (std::holds_alternative<SessionEvent::SendFrame>(answer[at].body) && answer_at < 0)
        answer_at = static_cast<std::ptrdiff_t>(at);
    }
    std::printf("SetHub goes before hub_answer: %s\n", set_hub_at >= 0 && set_hub_at < answer_at ? "yes" : "no");
    TRY_STEP(set_hub_at >= 0 && set_hub_at < answer_at, "SetHub did not go first");
    route(old_hub, answer);
    TRY_STEP(settle_all(), "the hand-over did not settle");
    // The relay and all three sessions are asked separately, since each holds its own idea of who
    // the hub is.
    const bool moved = relay_.hub() == asking.id && old_hub.session.hub() == asking.id &&
                       asking.session.hub() == asking.id && member.session.hub() == asking.id;
    std::printf("every device names %s as the hub: %s\n", name(asking).c_str(), moved ? "yes" : "no");
    TRY_STEP(moved, "the hub did not move");
    // Both edit the same bookmarks: the old hub's changes reach the member through the new hub.
    edit_shared(old_hub, "old hub");
    // Nothing settles between the two rounds of edits, so both sides have changes under way at
    // once.
    edit_shared(asking, "new hub");
    add_bookmarks(old_hub, 10, "old hub after");
    TRY_STEP(settled_and_equal({&old_hub, &asking, &member}), "the edits did not converge");
    return done("handover");
  }

  // The other device comes back before the starter when `other_first`.
  int start_over(bool other_first) {
    // One device starts the library over while the other is away; afterwards both must pair again
    // and end with equal libraries, whichever comes back first.
    Node& starter = add(1);
    Node& other = add(2);
    share_library(starter, key_);
    add_bookmarks(starter, 100, "starter");
    for (Node* node : {&starter, &other})
      open(*node);
    TRY_STEP(settled_and_equal({&starter, &other}), "the first sync did not converge");
    // Dropped before the start over, so the other device can learn of it only on its return.
    drop(other);
    route(starter, starter.ask(ClientRequest::StartOver{"start-over-token"}, now_));
    TRY_STEP(settle_all(), "the start over did not settle");
    // Must come before the next line, which reads the optional's value.
    TRY_STEP(relay_.started_over().has_value(), "the relay did not start over");
    const std::uint32_t epoch = relay_.started_over()->epoch;
    // Both devices gain bookmarks while apart, so the final comparison also covers edits made on
    // either side of the start over.
    add_bookmarks(starter, 10, "starter alone");
    add_bookmarks(other, 10, "other alone");
    other.seen.clear();
    if (other_first) {
      open(other);
      TRY_STEP(settle_all(), "the other device did not sign in");
      const bool noticed = !seen_of<SessionEvent::StartedOverNotice>(other).empty();
      const auto phases = seen_of<SessionEvent::PhaseChanged>(other);
      // The last phase counts, not just any: the device has to end up paused for this reason, not
      // pass through it.
      const bool paused = !phases.empty() && phases.back().phase.kind == SessionPhase::Kind::Paused &&
                          phases.back().phase.reason == PauseReason::StartedOver;
      std::printf("%s: StartedOverNotice %s, Paused (StartedOver) %s\n", name(other).c_str(), noticed ? "yes" : "no",
                  paused ? "yes" : "no");
      TRY_STEP(noticed && paused, "the other device missed the start over");
      // The events are read straight from ask and not routed, as the only thing wanted from them
      // is the refusal's notice.
      const auto refused = other.ask(ClientRequest::PairNow{}, now_);
      const bool told = std::ranges::any_of(refused, [](const SessionEvent& event) {
        const auto* notice = std::get_if<SessionEvent::Notice>(&event.body);
        return notice && notice->detail == refusal::kStartedOverJoinFirst;
      });
      std::printf("pairing before joining again is refused: %s\n", told ? "yes" : "no");
      TRY_STEP(told, "pairing went ahead");
      // The script asks to join again only in this order of return; in the other branch the device
      // just opens after the starter has settled.
      route(other, other.ask(ClientRequest::JoinAgain{}, now_));
      open(starter);
    } else {
      open(starter);
      TRY_STEP(settle_all(), "the starter did not sign in");
      open(other);
    }
    TRY_STEP(settle_all(), "the devices did not sign in");
    const auto& keys = starter.session.keys();
    // Fresh means a single key, at the epoch the relay recorded, that differs from the key the
    // library was first shared with.
    const bool fresh = keys.size() == 1 && keys.begin()->first == epoch && keys.begin()->second.key != key_ &&
                       starter.session.hub() == starter.id;
    std::printf("%s holds a fresh key at epoch %u and is the hub: %s\n", name(starter).c_str(), epoch,
                fresh ? "yes" : "no");
    TRY_STEP(fresh, "the starter has no fresh key");
    // This is printed for the reader and not checked; the pairing that follows is the actual test.
    std::printf("%s is pending: %s\n", name(other).c_str(),
                relay_.devices().at(other.id).status == DeviceStatus::pending ? "yes" : "no");
    TRY_STEP(pair_through(starter, other), "the pairing did not complete");
    TRY_STEP(settled_and_equal({&starter, &other}), "the libraries differ");
    return done(other_first ? "startover (the other device first)" : "startover (the starter first)");
  }

private:
  static int done(const char* scenario) {
    std::printf("%s: done\n", scenario);
    return 0;
  }

  // No sealed frame the relay routed from `from` on opens with any of the keys.
  bool none_opens(std::size_t from, const std::map<std::uint32_t, KeyEntry>& keys) {
    std::size_t sealed = 0;
    for (std::size_t at = from; at < relay_.tap.size(); ++at) {
      const auto& frame = relay_.tap[at];
      // The kind is the second byte, so a shorter body cannot be asked for it. Other kinds are not
      // counted.
      if (frame.body.size() < 2 || frame.body[1] != crypto::kKindSealed)
        continue;
      ++sealed;
      // Every held key is tried whatever its epoch, so a frame wrongly sealed with an older key is
      // caught too.
      for (const auto& [epoch, entry] : keys)
        if (crypto::open_body_to(entry.key, frame.from.bytes, crypto::FrameTarget::from_bytes(frame.to), frame.body)) {
          std::printf("a frame of %s opens with the removed device's key of epoch %u\n", frame.from.text().c_str(),
                      epoch);
          return false;
        }
    }
    std::printf("none of the %zu sealed frames since the removal opens with a key the removed device held\n", sealed);
    // Having no sealed frame at all counts as a failure, as the check would otherwise pass without
    // trying anything.
    return sealed > 0;
  }

  // Shows the last byte of the id alone, so devices are told apart only while their ids differ
  // there.
  static std::string name(const Endpoint& node) { return fmt::format("device {}", node.id.bytes[15]); }

  // The host uses the label up to its first space, since a host name cannot hold one: "hub after"
  // with i = 3 gives the host hub-3.example and the title "hub after 3". The random path keeps it
  // apart from the address the earlier "hub" batch made with the same host.
  void add_bookmarks(Node& node, int count, std::string_view label) {
    set_walls();
    for (int i = 0; i < count; ++i)
      node.replica.add_bookmark(fmt::format("https://{}-{}.example/{}", label.substr(0, label.find(' ')), i, random_()),
                                fmt::format("{} {}", label, i));
    // A device that is not signed in just stores the bookmarks, and its session is not told of
    // them here.
    if (relay_.signed_in(node.id))
      route(node, node.ask(ClientRequest::LocalChanges{}, now_));
  }

  // Retitles at most the first 20 bookmarks. Unlike add_bookmarks it does not ask whether the
  // device is signed in, so callers use it on connected devices.
  void edit_shared(Node& node, std::string_view label) {
    set_walls();
    const auto ids = node.replica.ids("bookmarks");
    for (std::size_t i = 0; i < std::min<std::size_t>(ids.size(), 20); ++i) {
      records::BookmarkPatch patch;
      patch.title = fmt::format("{} {}", label, random_() % 1000);
      (void)node.replica.edit_bookmark(ids[i], patch);
    }
    route(node, node.ask(ClientRequest::LocalChanges{}, now_));
  }

  // Every device gets the same wall time, one millisecond past that of the previous batch, so the
  // edits do not depend on how fast the run goes.
  void set_walls() {
    ++wall_;
    for (auto& node : nodes_)
      node->replica.set_wall(wall_);
  }

  // The joining device asks, both show the code, the person approves on the hub.
  bool pair_through(Node& hub, Node& joining) {
    // Cleared once for the whole pairing: the counts of exactly one below cover both the code and
    // the Paired updates, and leftovers from an earlier pairing would break them.
    hub.seen.clear();
    joining.seen.clear();
    route(joining, joining.ask(ClientRequest::PairNow{}, now_));
    if (!settle_all())
      return false;
    const auto on_hub = seen_updates(hub, Update::Kind::CodeReady);
    const auto on_joining = seen_updates(joining, Update::Kind::CodeReady);
    // A repeated code on either side fails here as well as a missing one.
    if (on_hub.size() != 1 || on_joining.size() != 1)
      return check(false, "no code on both sides");
    std::printf("%s: CodeReady %s\n%s: CodeReady %s\n", name(hub).c_str(), on_hub[0].code.c_str(),
                name(joining).c_str(), on_joining[0].code.c_str());
    if (!check(on_hub[0].code == on_joining[0].code, "the codes differ"))
      return false;
    route(hub, hub.ask(ClientRequest::ApproveDevice{joining.id}, now_));
    if (!settle_all())
      return false;
    const bool paired =
        seen_updates(hub, Update::Kind::Paired).size() == 1 && seen_updates(joining, Update::Kind::Paired).size() == 1;
    std::printf("both report Paired: %s\n", paired ? "yes" : "no");
    return paired;
  }

  // Settles, then asks everyone to sync again until the libraries agree.
  bool settled_and_equal(const std::vector<Node*>& nodes) {
    // Up to five rounds of settling and comparing. A difference is not yet a failure: now_ moves
    // on by 1000 and each device is asked to sync again. A network that does not settle ends it at
    // once.
    for (int round = 0; round < 5; ++round) {
      if (!settle_all())
        return false;
      if (equal_dumps(nodes))
        return true;
      now_ += 1000;
      for (Node* node : nodes)
        route(*node, node->ask(ClientRequest::SyncNow{}, now_));
    }
    return equal_dumps(nodes);
  }

  // Compares every dump with the first one, which is enough for all to be equal. The list must not
  // be empty, because front() needs an element.
  bool equal_dumps(const std::vector<Node*>& nodes) {
    const auto first = nodes.front()->replica.dump();
    const bool equal = std::ranges::all_of(nodes, [&](Node* node) { return node->replica.dump() == first; });
    if (equal)
      std::printf("equal libraries: %zu records on %zu devices\n", first.size(), nodes.size());
    return equal;
  }

  std::mt19937_64 random_;
  crypto::Key32 key_{};
  // Milliseconds since the epoch, starting one minute behind the real clock; set_walls adds 1 for
  // each batch, so it would take 60,000 batches to use up that minute.
  std::int64_t wall_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch() - std::chrono::minutes(1))
                           .count();
};

} // namespace

// Returns 0 when the scenario held, 1 when a step failed and 2 for an unknown name.
int run_scenario(std::string_view name, std::uint64_t seed, const std::filesystem::path& folder) {
  if (name == "pair")
    return Scenario(folder, seed).pair();
  if (name == "remove")
    return Scenario(folder, seed).remove();
  if (name == "handover")
    return Scenario(folder, seed).handover();
  if (name == "rekey-race")
    return Scenario(folder, seed).rekey_race();
  if (name == "startover") {
    // Two runs with the same seed, each in a folder of its own so that the second does not meet
    // the first one's libraries. A failure in the first skips the second.
    std::filesystem::create_directories(folder / "other-first");
    std::filesystem::create_directories(folder / "starter-first");
    if (const int first = Scenario(folder / "other-first", seed).start_over(true); first != 0)
      return first;
    return Scenario(folder / "starter-first", seed).start_over(false);
  }
  // A string_view need not end in a zero byte, so its length is passed along.
  std::fprintf(stderr, "no scenario %.*s: pair, remove, handover, startover or rekey-race\n",
               static_cast<int>(name.size()), name.data());
  return 2;
}

} // namespace tessalytack::sync::testing
