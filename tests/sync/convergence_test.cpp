// Three libraries edited at random and synced with batches delivered out of order, twice and in
// pieces of random size, until nothing is left to send: they end equal and without collection
// loops, and a batch applied whole writes nothing when it is applied again at once.
// TT_CONVERGENCE_SEEDS sets how many seeds run (50 unless set; the long run takes 1,000).
// Every such batch is applied again once the libraries are equal, long after it came, when
// later merges may have pointed its uids elsewhere: that writes nothing either.
#include "db/rows.hpp"
#include "sync/store/store.hpp"

#include "replica_harness.hpp"
#include "support/temp_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tessalytack::sync {
namespace {

using testing::Replica;

constexpr int kReplicas = 3;
constexpr int kOperationsEach = 200;

class World {
public:
  explicit World(std::uint64_t seed) : random_(seed) {
    for (int number = 0; number < kReplicas; ++number) {
      replicas_.push_back(std::make_unique<Replica>(
          dir_ / fmt::format("r{}", number),
          *Uuid::parse(fmt::format("{0}{0}{0}{0}{0}{0}{0}{0}-0000-4000-8000-{0}{0}{0}{0}{0}{0}{0}{0}{0}{0}{0}{0}",
                                   number + 1))));
      // Durability is not what is tested here; every commit would wait for the disk.
      EXPECT_TRUE(replicas_.back()->db().execute_batch("PRAGMA synchronous = OFF"));
    }
  }

  void run() {
    for (int step = 0; step < kOperationsEach * kReplicas; ++step) {
      Replica& replica = *replicas_[static_cast<std::size_t>(step % kReplicas)];
      tick();
      operate(replica);
      replica.replace_program_uids([&] { return seeded_uid(); });
      if (pick(12) == 0) {
        const auto from = pick(kReplicas);
        const auto to = (from + 1 + pick(kReplicas - 1)) % kReplicas;
        tick();
        scrambled_exchange(*replicas_[from], *replicas_[to]);
      }
    }
    settle();
  }

  void check() {
    const testing::Dump first = replicas_[0]->dump();
    for (auto& replica : replicas_) {
      EXPECT_EQ(difference(first, replica->dump()), "") << "library " << index_of(*replica);
      EXPECT_FALSE(replica->has_collection_loop());
    }
    for (const auto& [to, batch] : delivered_)
      expect_no_writes(*replicas_[to], batch);
    EXPECT_EQ(difference(first, replicas_[0]->dump()), "");
  }

private:
  void expect_no_writes(Replica& replica, const testing::WireBatch& batch) {
    const std::int64_t before = replica.db().total_changes();
    const testing::Dump was = replica.dump();
    testing::deliver(replica, batch, false);
    if (replica.db().total_changes() != before)
      ADD_FAILURE() << "applying again wrote " << replica.db().total_changes() - before << " rows:\n"
                    << difference(was, replica.dump()) << batch.groups_json.substr(0, 3000);
  }

  // Every library's wall clock moves on one millisecond, the same way in every run of a seed.
  void tick() {
    ++ticks_;
    for (auto& replica : replicas_)
      replica->set_wall(start_millis_ + ticks_);
  }
  // A uid from the seed, so that the order of uids, which decides merges, repeats with it.
  std::string seeded_uid() {
    const std::uint64_t high = random_();
    const std::uint64_t low = random_();
    return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", high >> 32, (high >> 16) & 0xffff, high & 0xfff,
                       low >> 52, low & 0xffffffffffffULL);
  }

  // The entries that differ, one a line; empty when the dumps are equal.
  static std::string difference(const testing::Dump& was, const testing::Dump& now) {
    std::string lines;
    for (const auto& [key, value] : was)
      if (!now.contains(key) || now.at(key) != value)
        lines += fmt::format("was {}: {}\n", key, value);
    for (const auto& [key, value] : now)
      if (!was.contains(key) || was.at(key) != value)
        lines += fmt::format("now {}: {}\n", key, value);
    return lines;
  }

  std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_); }
  template <typename T> std::optional<T> any_of(const std::vector<T>& items) {
    if (items.empty())
      return std::nullopt;
    return items[pick(items.size())];
  }
  std::vector<std::int64_t> ids(Replica& replica, const char* sql) {
    auto rows = db::query_rows(replica.db(), sql, db::column<std::int64_t>(0));
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::int64_t>{};
  }

  void operate(Replica& replica) {
    const auto bookmark = any_of(ids(replica, "SELECT id FROM bookmarks WHERE deleted_at IS NULL"));
    const auto trashed = any_of(ids(replica, "SELECT id FROM bookmarks WHERE deleted_at IS NOT NULL"));
    const auto collection = any_of(ids(replica, "SELECT id FROM collections"));
    const auto tag = any_of(ids(replica, "SELECT id FROM tags"));
    records::BookmarkPatch patch;
    switch (pick(15)) {
    case 0:
    case 1:
      // Few addresses, so the same one is often saved on two libraries.
      replica.add_bookmark(fmt::format("https://site{}.example/", pick(40)), fmt::format("Title {}", pick(1000)),
                           pick(2) == 0 ? collection : std::nullopt);
      return;
    case 2:
      patch.title = fmt::format("Title {}", pick(1000));
      break;
    case 3:
      patch.notes = fmt::format("Notes {}", pick(1000));
      break;
    case 4:
      patch.is_favorite = pick(2) == 0;
      break;
    case 5:
      if (collection && pick(3) != 0)
        patch.collection = {records::CollectionPatch::Action::set, *collection};
      else
        patch.collection = {records::CollectionPatch::Action::clear, 0};
      break;
    case 6: {
      std::vector<std::string> names;
      for (int name = 0; name < 6; ++name)
        if (pick(3) == 0)
          names.push_back(fmt::format("tag{}", name));
      patch.tags = names;
      break;
    }
    case 7:
      if (bookmark)
        replica.set_reading_progress(*bookmark, static_cast<double>(pick(5)) / 4.0);
      return;
    case 8:
      if (bookmark)
        replica.trash(*bookmark);
      return;
    case 9:
      if (trashed)
        replica.restore(*trashed);
      return;
    case 10:
      if (trashed)
        replica.purge(*trashed);
      return;
    case 11:
      replica.add_collection(fmt::format("Collection {}", pick(8)), pick(2) == 0 ? collection : std::nullopt);
      return;
    case 12:
      if (collection && pick(2) == 0)
        replica.delete_collection(*collection);
      return;
    case 13:
      if (tag)
        replica.rename_tag(*tag, fmt::format("tag{}", pick(8)));
      return;
    default:
      if (collection)
        replica.move_collection(*collection,
                                pick(3) == 0 ? std::nullopt : any_of(ids(replica, "SELECT id FROM collections")));
      return;
    }
    if (bookmark)
      replica.edit_bookmark(*bookmark, patch);
  }

  // One delta, cut at a random budget and delivered in a random order, some batches twice. The
  // covers are merged only when every batch has once applied without skipping.
  void scrambled_exchange(Replica& from, Replica& to) {
    static constexpr std::uint64_t kBudgets[] = {150, 600, 3000, 1 << 20};
    const auto batches = testing::pull(from, to, kBudgets[pick(4)]);
    std::vector<std::size_t> order(batches.size());
    for (std::size_t at = 0; at < order.size(); ++at)
      order[at] = at;
    for (std::size_t again = pick(3); again > 0 && !batches.empty(); --again)
      order.push_back(pick(batches.size()));
    std::shuffle(order.begin(), order.end(), random_);
    std::vector<bool> whole(batches.size(), false);
    const auto to_index = index_of(to);
    for (const std::size_t at : order) {
      const ApplyOutcome outcome = testing::deliver(to, batches[at], false);
      whole[at] = whole[at] || outcome.skipped == 0;
      if (outcome.skipped == 0)
        expect_no_writes(to, batches[at]);
      // Only a batch that applied whole is one whose every change is in the library; one that
      // skipped may still bring something the next time, which is what skipping asks for.
      if (outcome.skipped == 0)
        delivered_.emplace_back(to_index, batches[at]);
    }
    if (!batches.empty() && std::ranges::all_of(whole, [](bool b) { return b; })) {
      auto merged = store_vector_merge(to.db(), batches.back().covers);
      EXPECT_TRUE(merged);
    }
  }

  void settle() {
    for (int round = 0; round < 30; ++round) {
      std::uint64_t moved = 0;
      for (auto& from : replicas_)
        for (auto& to : replicas_)
          if (from != to) {
            tick();
            moved += testing::exchange(*from, *to);
          }
      if (moved == 0)
        return;
    }
    ADD_FAILURE() << "the libraries still send changes after 30 rounds";
  }

  std::size_t index_of(const Replica& replica) const {
    for (std::size_t at = 0; at < replicas_.size(); ++at)
      if (replicas_[at].get() == &replica)
        return at;
    return 0;
  }

  tessalytack::testing::TempDir dir_;
  std::mt19937_64 random_;
  // A minute back, so no clock of the run runs ahead of the real one.
  const std::int64_t start_millis_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch() - std::chrono::minutes(1))
                                         .count();
  std::int64_t ticks_ = 0;
  std::vector<std::unique_ptr<Replica>> replicas_;
  std::vector<std::pair<std::size_t, testing::WireBatch>> delivered_;
};

std::uint64_t seed_count() {
  const char* given = std::getenv("TT_CONVERGENCE_SEEDS");
  return given != nullptr ? std::strtoull(given, nullptr, 10) : 50;
}

TEST(Convergence, RandomEditsOnThreeLibrariesEndEqual) {
  const std::uint64_t seeds = seed_count();
  // TT_CONVERGENCE_SEED runs that one seed alone, to look at a failure again.
  const char* only = std::getenv("TT_CONVERGENCE_SEED");
  const std::uint64_t first = only != nullptr ? std::strtoull(only, nullptr, 10) : 1;
  const std::uint64_t last = only != nullptr ? first : seeds;
  for (std::uint64_t seed = first; seed <= last; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    World world(seed);
    world.run();
    world.check();
    if (::testing::Test::HasFailure())
      break;
  }
}

} // namespace
} // namespace tessalytack::sync
