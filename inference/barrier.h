#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// The program's own phase barrier; it only shares the runtime's namespace.
namespace quarvelrt {

/// Base of the records participants hand in at the barrier.
class SubscriberData {
 public:
  virtual ~SubscriberData() = default;
};

using SubscriberDataList = std::vector<std::shared_ptr<SubscriberData>>;

/// A reusable phase barrier: the last arrival of a phase hands every record of the phase to
/// the progress observers and releases the others. Participants may leave for good, and the
/// whole barrier may be shut down. Observers run with the barrier's mutex held, so they must
/// not call back into it.
class Barrier {
 public:
  explicit Barrier(std::uint64_t participants);
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;

  /// Arrives with `data` (may be empty) and waits until the phase completes or the barrier
  /// is shut down. Returns at once on a shut-down barrier and on one without participants.
  /// When this arrival completes the phase, raises the first error of a progress observer,
  /// after every observer ran and every waiter was released.
  void arrive_and_wait(std::shared_ptr<SubscriberData> data);
  /// The caller, already arrived in its last phase, leaves for good. Raises like
  /// arrive_and_wait when the leaving completes a phase.
  void remove_one();
  /// Shuts the barrier down: calls the termination observers and releases every waiter.
  /// Raises the first error of a termination observer, after all of them ran.
  void terminate();
  void observe_progress(std::function<void(SubscriberDataList)> observer);
  void observe_termination(std::function<void()> observer);

  /// Number of completed phases.
  std::uint64_t generation();
  /// Arrivals still missing before the current phase completes.
  std::uint64_t missing_arrivals();

 private:
  // Called with `mutex_` held by the arrival or leaving that completes the phase.
  void complete_phase();

  const std::uint64_t threshold_;
  std::uint64_t removed_ = 0;
  std::uint64_t remaining_;
  std::uint64_t generation_ = 0;
  std::mutex mutex_;
  std::condition_variable phase_done_;
  bool active_ = true;
  SubscriberDataList arrived_;
  std::vector<std::function<void()>> termination_observers_;
  std::vector<std::function<void(SubscriberDataList)>> progress_observers_;
};

}  // namespace quarvelrt

/// A barrier for `participants` workers. Raises std::invalid_argument for a negative count.
std::shared_ptr<quarvelrt::Barrier> get_infer_sync(int participants);
