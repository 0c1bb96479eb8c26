#include "inference/barrier.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "app/logger.h"

namespace quarvelrt {

Barrier::Barrier(std::uint64_t participants) : threshold_(participants), remaining_(participants) {}

void Barrier::arrive_and_wait(std::shared_ptr<SubscriberData> data) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Nobody left to wait for: no participants at all, or every one has left.
  if (!active_ || remaining_ <= removed_) return;
  const std::uint64_t gen = generation_;
  if (data) arrived_.push_back(std::move(data));
  --remaining_;
  if (remaining_ == removed_) {
    complete_phase();
    return;
  }
  phase_done_.wait(lock, [&] { return !active_ || generation_ != gen; });
}

void Barrier::remove_one() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++removed_;
  // A shut-down barrier has no phase left to complete; its waiters are already released.
  if (!active_) return;
  // Those already waiting in this phase must not wait for the one that left.
  if (remaining_ < threshold_ && remaining_ == removed_) complete_phase();
}

void Barrier::terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  active_ = false;
  // Every observer runs and every waiter is released whatever an observer raises; the first
  // error then reaches the caller.
  std::exception_ptr error;
  for (const auto& observer : termination_observers_) {
    try {
      observer();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  phase_done_.notify_all();
  if (error) std::rethrow_exception(error);
}

void Barrier::observe_progress(std::function<void(SubscriberDataList)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_observers_.push_back(std::move(observer));
}

void Barrier::observe_termination(std::function<void()> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  termination_observers_.push_back(std::move(observer));
}

std::uint64_t Barrier::generation() {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

std::uint64_t Barrier::missing_arrivals() {
  std::lock_guard<std::mutex> lock(mutex_);
  return remaining_ - removed_;
}

void Barrier::complete_phase() {
  remaining_ = threshold_;
  ++generation_;
  // The waiters are released whatever an observer raises, or they would wait for ever while
  // their tools keep running; the first error then reaches the participant that ran it.
  std::exception_ptr error;
  if (!progress_observers_.empty() && !arrived_.empty()) {
    for (const auto& observer : progress_observers_) {
      try {
        observer(arrived_);
      } catch (...) {
        if (!error) error = std::current_exception();
      }
    }
  }
  // Nobody would ever read the records of a phase without observers; don't let them pile up.
  arrived_.clear();
  phase_done_.notify_all();
  if (error) std::rethrow_exception(error);
}

}  // namespace quarvelrt

std::shared_ptr<quarvelrt::Barrier> get_infer_sync(int participants) {
  // Zero is a tester with no device: its run then reports that no device was found.
  if (participants < 0) {
    throw std::invalid_argument("a barrier needs a participant count, got " +
                                std::to_string(participants));
  }
  qit::get_logger()->trace("get_infer_sync - {} threads", participants);
  return std::make_shared<quarvelrt::Barrier>(static_cast<std::uint64_t>(participants));
}
