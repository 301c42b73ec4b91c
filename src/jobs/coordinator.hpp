// The coordinator of one kind of background run: one run at a time in its slot, the runs (and the
// follow-up work they hand on) not yet gone, the stop of the active run, a replaced library whose
// run must tell and write nothing more, and the program's end, which waits until every run is
// gone. Its progress record keeps the last progress a run published. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace tessalytack::jobs {

class Run;

class Coordinator {
public:
  using Lock = std::unique_lock<std::mutex>;

  Coordinator() = default;
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Counts a run, or work handed on by one, as active until it goes: on release() or when the
  // ticket is destroyed, also with its work dropped unrun.
  class Ticket {
  public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), occupation_(std::exchange(other.occupation_, 0)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        occupation_ = std::exchange(other.occupation_, 0);
      }
      return *this;
    }
    ~Ticket() { release(); }
    // The run's slot is free again: later starts begin a new run. Also done by release().
    void vacate();
    // The same with the control lock held; the caller tells changed() after unlocking.
    void vacate(const Lock& control);
    void release();

  private:
    friend class Coordinator;
    Ticket(Coordinator& owner, std::uint64_t occupation) : owner_(&owner), occupation_(occupation) {}
    Coordinator* owner_ = nullptr;
    // Which taking of the slot this ticket holds; 0 for follow-up work.
    std::uint64_t occupation_ = 0;
  };

  // The control lock: a coordinator's own choices around the slot are made under it.
  [[nodiscard]] Lock lock() const { return Lock(mutex_); }
  // Waits, with the control lock, until the slot or the count of active runs changes.
  void wait(Lock& lock) { changed_.wait(lock); }

  // With the control lock held.
  [[nodiscard]] bool closed(const Lock&) const { return shut_down_; }
  [[nodiscard]] bool occupied(const Lock&) const { return occupied_; }
  // Takes the slot; the run (set once it exists) hears stop() from now on. A replaced library
  // is forgotten: the new run tells and writes again.
  [[nodiscard]] Ticket occupy(const Lock&);
  void set_run(const Lock&, const std::shared_ptr<Run>& run) { run_ = run; }
  [[nodiscard]] std::shared_ptr<Run> run(const Lock&) const { return occupied_ ? run_.lock() : nullptr; }
  // Counts follow-up work handed on by a run, which wait_until_idle() also waits for.
  [[nodiscard]] Ticket hold(const Lock&);
  // Wakes those that wait().
  void changed() { changed_.notify_all(); }

  // Stops the active run: it ends by itself.
  void stop();
  [[nodiscard]] bool running() const;
  // The run tells and writes nothing more and is stopped.
  void library_replaced();
  [[nodiscard]] bool discarding() const { return discard_.load(); }
  // The program ends: later starts see closed().
  void close();
  // close(), then stops the run and waits until every run and follow-up is gone.
  void shut_down();
  void wait_until_idle();
  // The same for at most `limit`: false when some run is still there.
  [[nodiscard]] bool wait_until_idle_for(std::chrono::milliseconds limit);

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  bool occupied_ = false;
  std::uint64_t occupations_ = 0;
  // Not owned: a run whose work was all dropped goes, and its ticket with it.
  std::weak_ptr<Run> run_;
  int active_ = 0;
  bool shut_down_ = false;
  std::atomic<bool> discard_ = false;
};

// The last progress a run published, kept after it ended; a run of a replaced library changes it
// no more.
template <class Progress> class ProgressRecord {
public:
  explicit ProgressRecord(const Coordinator& coordinator, Progress initial = {})
      : coordinator_(coordinator), progress_(std::move(initial)) {}

  [[nodiscard]] Progress get() const {
    const std::lock_guard lock(mutex_);
    return progress_;
  }
  // Skipped once the library was replaced: a run of the old library may publish once more.
  void set(const Progress& progress) {
    if (coordinator_.discarding())
      return;
    const std::lock_guard lock(mutex_);
    progress_ = progress;
  }
  void reset(Progress progress = {}) {
    const std::lock_guard lock(mutex_);
    progress_ = std::move(progress);
  }

private:
  const Coordinator& coordinator_;
  mutable std::mutex mutex_;
  Progress progress_;
};

} // namespace tessalytack::jobs
