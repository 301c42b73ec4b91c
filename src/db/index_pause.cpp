#include "db/index_pause.hpp"

#include "base/try.hpp"
#include "db/id_set.hpp"
#include "db/rows.hpp"
#include "db/sql_function.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace tessalytack::db {

namespace {

// Running, or paused with the ids the triggers skipped (ordered, each once).
// Its own lock, because the two functions reach it separately; held only to read or change it.
struct IndexPause {
  std::mutex mutex;
  std::optional<std::set<std::int64_t>> skipped;
};

} // namespace

std::expected<void, DbError> register_index_pause(Connection& connection) {
  auto pause = std::make_shared<IndexPause>();
  std::shared_ptr<IdSetMemo::Touched> touched = connection.id_set_memo().touched;
  // The triggers that one written row fires call these one after the other, so a row is noted
  // once: a repeat of the id noted last is already there.
  const auto note_touched = [touched](std::int64_t id) {
    // Past this many the ids are not worth keeping: whoever asks reads everything again.
    constexpr std::size_t kMostTouched = 200'000;
    const std::scoped_lock lock(touched->mutex);
    if (touched->overflow || (!touched->ids.empty() && touched->ids.back() == id)) {
      // Noted already, or everything counts as touched.
    } else if (touched->ids.size() < kMostTouched) {
      touched->ids.push_back(id);
    } else {
      touched->ids.clear();
      touched->overflow = true;
    }
  };
  TRY(create_function(connection, "zq_index_now", 1, FunctionFlags::Innocuous,
                      [pause, note_touched](FunctionCall& call) {
                        const auto id = call.integer(0);
                        if (!id)
                          return;
                        note_touched(*id);
                        const std::scoped_lock lock(pause->mutex);
                        if (!pause->skipped) {
                          call.result(1);
                          return;
                        }
                        // New rows come in rising order, which the hint makes a constant-time append.
                        pause->skipped->emplace_hint(pause->skipped->end(), *id);
                        call.result(0);
                      }));
  // For upkeep that must run even while paused (taking a deleted row out of the index): notes
  // the row as touched and always answers 1.
  TRY(create_function(connection, "zq_index_seen", 1, FunctionFlags::Innocuous, [note_touched](FunctionCall& call) {
    if (const auto id = call.integer(0))
      note_touched(*id);
    call.result(1);
  }));
  // Direct only: a trigger or view can never switch the upkeep.
  return create_function(connection, "zq_index_control", 1, FunctionFlags::DirectOnly, [pause](FunctionCall& call) {
    const auto flag = call.integer(0);
    if (!flag)
      return;
    std::set<std::int64_t> taken;
    {
      const std::scoped_lock lock(pause->mutex);
      if (pause->skipped)
        taken = std::move(*pause->skipped);
      pause->skipped.reset();
      if (*flag != 0)
        pause->skipped.emplace();
    }
    call.result_text(fmt::format("[{}]", fmt::join(taken, ",")));
  });
}

std::expected<std::vector<std::int64_t>, DbError> index_control(Connection& connection, bool pause) {
  const std::string answer = TRY(query_value<std::string>(connection, "SELECT zq_index_control(?1)", pause ? 1 : 0));
  const auto ids = nlohmann::json::parse(answer, nullptr, false);
  std::vector<std::int64_t> taken;
  if (!ids.is_array())
    return std::unexpected(DbError::of(DbErrorKind::Function, "zq_index_control: the answer is not a JSON array"));
  for (const auto& id : ids)
    taken.push_back(id.get<std::int64_t>());
  return taken;
}

std::expected<IndexPauseGuard, DbError> IndexPauseGuard::pause(Connection& connection) {
  TRY(index_control(connection, true));
  return IndexPauseGuard(connection);
}

IndexPauseGuard::IndexPauseGuard(IndexPauseGuard&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

IndexPauseGuard::~IndexPauseGuard() {
  if (connection_ != nullptr)
    (void)index_control(*connection_, false);
}

std::expected<std::vector<std::int64_t>, DbError> IndexPauseGuard::resume() {
  Connection* connection = std::exchange(connection_, nullptr);
  return index_control(*connection, false);
}

} // namespace tessalytack::db
