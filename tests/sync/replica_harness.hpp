// Libraries that sync with each other, for tests: each a real library file opened as the program
// opens it, with sync on under its own replica id; local edits made through the library model so
// the capture triggers record them; the exchange of deltas through the wire form; and a dump of
// everything that syncs, keyed by uid, to compare libraries by. Test thread only.
#pragma once

#include "db/connection.hpp"
#include "records/edits.hpp"
#include "sync/apply/apply.hpp"
#include "sync/protocol/changes.hpp"
#include "sync/protocol/uuid.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::sync::testing {

// Everything a library syncs, keyed by uid: each record's synced fields (collections named by
// uid), its tag links as uids, and each tombstone's kind and merge target.
using Dump = std::map<std::string, std::string>;

// A batch as it travels: the groups' wire text and the vector the receiver may merge.
struct WireBatch {
  std::string groups_json;
  VersionVector covers;
  bool last = false;
};

class Replica {
public:
  Replica(const std::filesystem::path& folder, const Uuid& id);

  db::Connection& db() { return connection_; }
  const Uuid& id() const { return id_; }

  // Local edits, each in a transaction of its own, as the commands make them. Those the model
  // refuses answer false and change nothing.
  std::int64_t add_bookmark(const std::string& url, const std::string& title,
                            std::optional<std::int64_t> collection = std::nullopt);
  std::optional<std::int64_t> add_collection(const std::string& name,
                                             std::optional<std::int64_t> parent = std::nullopt);
  bool edit_bookmark(std::int64_t id, const records::BookmarkPatch& patch);
  bool set_reading_progress(std::int64_t id, double progress);
  bool trash(std::int64_t id);
  bool restore(std::int64_t id);
  bool purge(std::int64_t id);
  bool move_collection(std::int64_t id, std::optional<std::int64_t> parent);
  void delete_collection(std::int64_t id);
  // The model has no rename of tags of its own; the name changes as an edit of the row would.
  bool rename_tag(std::int64_t id, const std::string& name);

  // Fixes the wall clock this library's clocks and the local edits' timestamps are taken from
  // (milliseconds since 1970); until it is fixed both read the real one.
  void set_wall(std::int64_t millis);
  // Gives every record whose uid the program made (version 7) one from `next`, so that a run
  // can be repeated exactly. The uid is no synced field: nothing is recorded.
  void replace_program_uids(const std::function<std::string()>& next);

  std::int64_t id_of(std::string_view table, const std::string& uid);
  std::string uid_of(std::string_view table, std::int64_t id);
  std::vector<std::int64_t> ids(std::string_view table);

  Dump dump();
  // A collection whose parents lead back to it.
  bool has_collection_loop();

private:
  std::vector<std::int64_t> ids_where(std::string_view table, std::string_view condition);
  // The timestamp text a local edit is stamped with.
  std::string now() const;

  std::filesystem::path path_;
  Uuid id_;
  db::Connection connection_;
  std::optional<std::int64_t> wall_;
};

// The delta `from` holds for `to`'s vector, as the wire carries it, in batches of about
// `budget` bytes; every batch of the delta, in order.
std::vector<WireBatch> pull(Replica& from, Replica& to, std::uint64_t budget);

// Reads the batch as a received changes message is read and applies it inside a transaction of
// its own, as the sync service does; merges `covers` when nothing was skipped and `merge` asks.
ApplyOutcome deliver(Replica& to, const WireBatch& batch, bool merge_covers = true);

// Pulls and delivers in order until `from` has nothing `to` lacks, or `rounds` pulls were made;
// answers the number of groups delivered.
std::uint64_t exchange(Replica& from, Replica& to, std::uint64_t budget = 1 << 20, int rounds = 20);

// The groups of a wire batch, read back.
std::vector<Group> read_groups(const std::string& groups_json);

} // namespace tessalytack::sync::testing
