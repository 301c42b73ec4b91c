// A library with sync on and the means to hand it change groups as another device would send
// them: clocks of another replica a little ahead of this one, whole records, deletions.
// Test thread only.
#pragma once

#include "sync/apply/apply.hpp"
#include "sync/protocol/changes.hpp"
#include "sync/store/record_table.hpp"

#include "sync_library.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::sync::testing {

class SyncApply : public SyncLibrary {
protected:
  void SetUp() override {
    SyncLibrary::SetUp();
    turn_on();
  }

  // Clock n of the other replica: a minute ahead of the wall clock, so it beats every clock this
  // library stamped before, and stays well inside what is believed.
  static Clock at(std::uint64_t n, const Uuid& replica = kOtherReplica) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::minutes(1))
                         .count();
    static const std::uint64_t base = static_cast<std::uint64_t>(now) << 16;
    return Clock{base + n, replica, n};
  }
  static FieldChange change(std::string field, json::Value value, std::uint64_t n) {
    return FieldChange{std::move(field), std::move(value), at(n)};
  }
  static Group record(EntityKind entity, const std::string& uid, std::vector<FieldChange> fields) {
    return Group{entity, uuid(uid), std::move(fields), std::nullopt};
  }
  static Group gone(EntityKind entity, const std::string& uid, std::uint64_t n,
                    std::optional<std::string> merged_into = std::nullopt) {
    return Group{entity, uuid(uid), {}, Gone{at(n), merged_into ? std::optional(uuid(*merged_into)) : std::nullopt}};
  }
  // Every field of a bookmark, as a device sends a record new to the peer.
  static Group whole_bookmark(const std::string& uid, const std::string& url, std::uint64_t n,
                              json::Value collection = nullptr) {
    std::vector<FieldChange> fields;
    for (const auto name : kBookmarkFields) {
      json::Value value = nullptr;
      if (name == "url")
        value = url;
      else if (name == "title")
        value = "Title of " + url;
      else if (name == "is_favorite")
        value = false;
      else if (name == "created_at")
        value = "2026-03-01T10:00:00.000Z";
      else if (name == "reading_progress")
        value = 0.0;
      else if (name == "collection")
        value = collection;
      fields.push_back(change(std::string(name), value, n));
    }
    return record(EntityKind::Bookmark, uid, std::move(fields));
  }
  static Group whole_collection(const std::string& uid, const std::string& name, std::uint64_t n,
                                json::Value parent = nullptr) {
    return record(EntityKind::Collection, uid,
                  {change("name", name, n), change("color", nullptr, n), change("icon", nullptr, n),
                   change("position", "a0", n), change("parent", std::move(parent), n)});
  }
  static Group whole_tag(const std::string& uid, const std::string& name, std::uint64_t n) {
    return record(EntityKind::Tag, uid, {change("name", name, n)});
  }
  static Group whole_feed(const std::string& uid, const std::string& url, std::uint64_t n) {
    return record(EntityKind::Feed, uid,
                  {change("url", url, n), change("title", "Feed", n), change("destination", "feeds", n)});
  }

  ApplyOutcome apply(const std::vector<Group>& groups) {
    auto outcome = apply_changes(db(), groups);
    EXPECT_TRUE(outcome) << outcome.error().message();
    return outcome ? *outcome : ApplyOutcome{};
  }
  std::string text(std::string_view query) {
    auto value = db::query_value<std::string>(db(), query);
    EXPECT_TRUE(value) << query << ": " << value.error().message;
    return value ? *value : std::string("<none>");
  }
  // The clock row of (entity, row, field) as "hlc origin counter", or "none".
  std::string clock_row(int entity, std::int64_t row, std::int64_t field) {
    auto value = db::query_optional(
        db(),
        "SELECT hlc || ' ' || origin || ' ' || counter FROM sync_clock WHERE entity = ?1 AND row = ?2 AND field = ?3",
        db::column<std::string>(0), entity, row, field);
    EXPECT_TRUE(value);
    return value && *value ? **value : std::string("none");
  }
  std::int64_t own_origin() { return count("SELECT zq_sync_origin()"); }
  std::int64_t other_origin() {
    return count(fmt::format("SELECT id FROM sync_origins WHERE origin = '{}'", kOtherReplica.text()));
  }
};

} // namespace tessalytack::sync::testing
