// sync-sim --scenario pair|remove|handover|startover|rekey-race [--seed S]: one named run
// (sync_scenarios.hpp).
// sync-sim --devices N --records M --seed S [--edits E]: N sync sessions over N temporary
// libraries around the in-process test relay, sharing one library key; the first device is the
// hub and starts with M bookmarks. Every device makes E edits at random, many on the same
// bookmarks, while devices drop off and come back at random and the hub stays away for a while.
// Prints "converged" and exits 0 when every library ends with the same records and the same
// version vector; otherwise prints what differs and exits 1.
#include "sync_scenarios.hpp"
#include "tests/sync/session_network.hpp"

#include "sync/store/store.hpp"

#include "tests/support/temp_env.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace tessalytack::sync::testing {
namespace {

struct Options {
  int devices = 3;
  int records = 5000;
  int edits = 2000;
  std::uint64_t seed = 1;
};

class Simulation : public SessionNetwork {
public:
  Simulation(const std::filesystem::path& folder, const Options& options)
      : SessionNetwork(folder), options_(options), random_(options.seed) {
    keep_seen_ = false;
  }

  int run() {
    for (int n = 1; n <= options_.devices; ++n)
      add(n);
    crypto::Key32 key{};
    for (auto& byte : key)
      byte = static_cast<std::uint8_t>(random_());
    share_library(*nodes_.front(), key);
    Node& hub = *nodes_.front();
    set_walls();
    for (int i = 0; i < options_.records; ++i)
      hub.replica.add_bookmark(fmt::format("https://site{}.example/page", i), fmt::format("Site {}", i));
    // Repeatable uids, so a seed runs the same way twice.
    hub.replica.replace_program_uids([&] { return random_uid(); });
    for (auto& node : nodes_)
      open(*node);
    if (!settle_all())
      return fail("the first sync did not settle");

    std::vector<int> left(nodes_.size(), options_.edits);
    std::size_t hub_away_until = 0;
    std::size_t action = 0;
    while (std::ranges::any_of(left, [](int n) { return n > 0; })) {
      ++action;
      advance();
      const std::size_t at = random_() % nodes_.size();
      Node& node = *nodes_[at];
      const auto roll = random_() % 100;
      if (roll < 3) {
        if (relay_.signed_in(node.id))
          drop(node);
        else if (at != 0 || action >= hub_away_until)
          reconnect(node);
      } else if (roll < 4 && at == 0 && relay_.signed_in(node.id)) {
        // The hub stays away for a while: the members sync with each other meanwhile.
        drop(node);
        hub_away_until = action + 200;
      } else if (left[at] > 0) {
        const int batch = std::min<int>(left[at], 1 + static_cast<int>(random_() % 20));
        for (int i = 0; i < batch; ++i)
          edit(node);
        left[at] -= batch;
        if (relay_.signed_in(node.id))
          route(node, node.ask(ClientRequest::LocalChanges{}, now_));
      }
      if (random_() % 4 == 0 && !settle_all())
        return fail("the sessions did not settle");
    }
    for (auto& node : nodes_)
      if (!relay_.signed_in(node->id))
        reconnect(*node);
    for (int round = 0; round < 5; ++round) {
      if (!settle_all())
        return fail("the sessions did not settle at the end");
      if (agree())
        break;
      for (auto& node : nodes_) {
        advance();
        route(*node, node->ask(ClientRequest::SyncNow{}, now_));
      }
    }
    if (!agree())
      return report_difference();
    std::puts("converged");
    return 0;
  }

private:
  // A device that is not signed in connects anew. A connection still on its way is given up
  // first, and what its relay had still to deliver goes with it, as with the program's own
  // socket: two challenges in flight would make each hello answer the other one's nonce.
  void reconnect(Node& node) {
    drop(node);
    open(node);
  }

  void advance() {
    now_ += 1000;
    for (auto& node : nodes_)
      route(*node, node->step(SessionInput::Tick{}, now_));
    set_walls();
  }

  void set_walls() {
    ++wall_;
    for (auto& node : nodes_)
      node->replica.set_wall(wall_);
  }

  std::string random_uid() {
    const auto high = random_();
    const auto low = random_();
    return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF, high & 0xFFF,
                       low >> 52, low & 0xFFFFFFFFFFFF);
  }

  void edit(Node& node) {
    const auto ids = node.replica.ids("bookmarks");
    if (ids.empty())
      return;
    // Most edits fall on the first few hundred bookmarks, so devices edit the same ones.
    const auto pick = ids[random_() % std::min<std::size_t>(ids.size(), 300)];
    records::BookmarkPatch patch;
    switch (random_() % 4) {
    case 0:
      patch.title = fmt::format("title {}", random_() % 1000);
      break;
    case 1:
      patch.notes = fmt::format("notes {}", random_() % 1000);
      break;
    case 2:
      patch.is_favorite = random_() % 2 == 0;
      break;
    default:
      if (random_() % 2 == 0)
        (void)node.replica.trash(pick);
      else
        (void)node.replica.restore(pick);
      return;
    }
    (void)node.replica.edit_bookmark(pick, patch);
  }

  bool agree() {
    const auto dump = nodes_.front()->replica.dump();
    const auto vector = load_vector(nodes_.front()->replica.db());
    if (!vector)
      return false;
    for (auto& node : nodes_) {
      const auto other = load_vector(node->replica.db());
      if (node->replica.dump() != dump || !other || *other != *vector)
        return false;
    }
    return true;
  }

  int report_difference() {
    const auto first = nodes_.front()->replica.dump();
    for (std::size_t at = 1; at < nodes_.size(); ++at) {
      const auto other = nodes_[at]->replica.dump();
      int shown = 0;
      for (const auto& [uid, record] : first) {
        const auto found = other.find(uid);
        if (found == other.end() || found->second != record) {
          std::printf("device %zu differs at %s:\n  %s\n  %s\n", at + 1, uid.c_str(), record.c_str(),
                      found == other.end() ? "(missing)" : found->second.c_str());
          if (++shown == 5)
            break;
        }
      }
      if (first.size() != other.size())
        std::printf("device %zu holds %zu records, device 1 %zu\n", at + 1, other.size(), first.size());
    }
    std::puts("diverged");
    return 1;
  }

  int fail(const char* text) {
    std::printf("%s\n", text);
    return 1;
  }

  Options options_;
  std::mt19937_64 random_;
  // A minute back, so that no clock of the run runs ahead of the real one.
  std::int64_t wall_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch() - std::chrono::minutes(1))
                           .count();
};

bool read_number(std::string_view text, std::uint64_t& out) {
  char* end = nullptr;
  const std::string copy(text);
  out = std::strtoull(copy.c_str(), &end, 10);
  return !copy.empty() && end != nullptr && *end == '\0';
}

} // namespace
} // namespace tessalytack::sync::testing

int main(int argc, char** argv) {
  using namespace tessalytack::sync::testing;
  Options options;
  std::optional<std::string_view> scenario;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--scenario") {
      scenario = argv[i + 1];
      continue;
    }
    std::uint64_t value = 0;
    if (!read_number(argv[i + 1], value)) {
      std::fprintf(stderr, "%s wants a number\n", argv[i]);
      return 2;
    }
    if (name == "--devices" && value >= 2 && value <= 64)
      options.devices = static_cast<int>(value);
    else if (name == "--records" && value <= 1'000'000)
      options.records = static_cast<int>(value);
    else if (name == "--edits" && value <= 1'000'000)
      options.edits = static_cast<int>(value);
    else if (name == "--seed")
      options.seed = value;
    else {
      std::fprintf(stderr, "usage: sync-sim --devices N (2-64) --records M --seed S [--edits E]\n"
                           "       sync-sim --scenario pair|remove|handover|startover|rekey-race [--seed S]\n");
      return 2;
    }
  }
  tessalytack::testing::TempDir folder;
  if (scenario)
    return run_scenario(*scenario, options.seed, folder.path());
  Simulation simulation(folder.path(), options);
  return simulation.run();
}
