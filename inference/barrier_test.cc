/*
 * Tests the phase barrier that get_infer_sync makes: completing phases, handing records to
 * progress observers, leaving for good, shutting down and passing on observer errors. Participants
 * are threads, and the test thread often plays one of them. Where the order of arrivals matters, a
 * test polls the number of missing arrivals before its next step, because that number changes
 * under the same lock that stores the record. Containers filled by observers need no lock of their
 * own: observers run under the barrier's mutex, and the tests read the results after the phase is
 * over.
 */
#include "inference/barrier.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/watchdog.h"

namespace {

using quarvelrt::Barrier;
using quarvelrt::SubscriberData;
using quarvelrt::SubscriberDataList;

// Threaded cases run many times so that orderings vary.
constexpr int ROUNDS = 100;

// A record with a number, so that a test can tell whose data an observer received and in which
// order.
struct Record : SubscriberData {
  explicit Record(int id) : id(id) {}
  int id;
};

// The reference cast throws std::bad_cast for a record of another type. Dereferencing is fine for
// what observers get, since the barrier does not store empty data.
std::vector<int> ids_of(const SubscriberDataList& list) {
  std::vector<int> ids;
  for (const auto& data : list) ids.push_back(dynamic_cast<Record&>(*data).id);
  return ids;
}

// Yields until the barrier lacks exactly `missing` arrivals for its current phase.
void wait_until_missing(Barrier& barrier, std::uint64_t missing) {
  while (barrier.missing_arrivals() != missing) std::this_thread::yield();
}

class BarrierTest : public ::testing::Test {
 protected:
  // A participant left waiting fails the case in seconds instead of hanging the suite.
  qit::testing::Watchdog watchdog_;
  qit::testing::LogCapture log_;
};

TEST_F(BarrierTest, LastArrivalHandsAllRecordsToEachObserverInArrivalOrder) {
  for (int round = 0; round < ROUNDS; ++round) {
    auto barrier = get_infer_sync(3);
    std::vector<std::vector<int>> first_calls, second_calls;
    barrier->observe_progress(
        [&](SubscriberDataList list) { first_calls.push_back(ids_of(list)); });

    std::atomic<int> returned = 0;
    std::vector<std::thread> waiting;
    waiting.emplace_back([&] {
      barrier->arrive_and_wait(std::make_shared<Record>(1));
      ++returned;
    });
    // Record 1 is stored by the time 2 arrivals are missing, so record 2 is sure to come after it.
    wait_until_missing(*barrier, 2);
    waiting.emplace_back([&] {
      barrier->arrive_and_wait(std::make_shared<Record>(2));
      ++returned;
    });
    wait_until_missing(*barrier, 1);
    // Registered while two participants wait: it sees this phase too.
    barrier->observe_progress(
        [&](SubscriberDataList list) { second_calls.push_back(ids_of(list)); });
    // Cannot race: neither waiter may return before the third arrival.
    EXPECT_EQ(returned, 0);
    EXPECT_EQ(barrier->generation(), 0u);

    // The third arrival takes the remaining count from 1 to 0, so both observers run on this
    // thread, inside this call.
    barrier->arrive_and_wait(std::make_shared<Record>(3));
    for (auto& thread : waiting) thread.join();

    EXPECT_EQ(returned, 2);
    EXPECT_EQ(barrier->generation(), 1u);
    EXPECT_EQ(first_calls, (std::vector<std::vector<int>>{{1, 2, 3}}));
    EXPECT_EQ(second_calls, (std::vector<std::vector<int>>{{1, 2, 3}}));
  }
  EXPECT_TRUE(log_.sink().contains("trace", "get_infer_sync - 3 threads"));
}

TEST_F(BarrierTest, RecordsOfOnePhaseAreNotHandedOutAgainInTheNext) {
  auto barrier = get_infer_sync(1);
  std::vector<std::vector<int>> calls;
  barrier->observe_progress([&](SubscriberDataList list) { calls.push_back(ids_of(list)); });
  barrier->arrive_and_wait(std::make_shared<Record>(1));
  barrier->arrive_and_wait(std::make_shared<Record>(2));
  // The record list is emptied at the end of a phase; otherwise the second call would show {1, 2}.
  EXPECT_EQ(calls, (std::vector<std::vector<int>>{{1}, {2}}));
}

TEST_F(BarrierTest, PhaseOfEmptyRecordsCompletesWithoutCallingObservers) {
  for (int round = 0; round < ROUNDS; ++round) {
    auto barrier = get_infer_sync(2);
    int calls = 0;
    barrier->observe_progress([&](SubscriberDataList) { ++calls; });
    std::thread other([&] { barrier->arrive_and_wait(nullptr); });
    barrier->arrive_and_wait(nullptr);
    other.join();
    // Empty data is not stored, so the phase ends with no records and skips its observers, though
    // it still counts as a generation.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(barrier->generation(), 1u);
  }
}

TEST_F(BarrierTest, SingleParticipantCompletesEveryPhaseAtOnce) {
  auto barrier = get_infer_sync(1);
  for (int phase = 1; phase <= 3; ++phase) {
    // The one arrival takes the remaining count from 1 to 0, which equals the 0 that left, and
    // completing the phase sets it back to 1 for the next round.
    barrier->arrive_and_wait(nullptr);
    EXPECT_EQ(barrier->generation(), static_cast<std::uint64_t>(phase));
  }
}

TEST_F(BarrierTest, AfterOneLeavesTheOtherCompletesEachPhaseAlone) {
  for (int round = 0; round < ROUNDS; ++round) {
    auto barrier = get_infer_sync(2);
    std::thread leaver([&] {
      barrier->arrive_and_wait(std::make_shared<Record>(1));
      barrier->remove_one();
    });
    barrier->arrive_and_wait(std::make_shared<Record>(2));
    // After the join the leaving has been counted: 2 arrivals expected, 1 removed. Arrival 3
    // lowers the 2 to 1, which equals the removed count, so it completes the phase without
    // waiting.
    leaver.join();

    std::vector<std::vector<int>> calls;
    // Registered after the first phase, so records 1 and 2 do not show up in `calls`.
    barrier->observe_progress([&](SubscriberDataList list) { calls.push_back(ids_of(list)); });
    barrier->arrive_and_wait(std::make_shared<Record>(3));
    barrier->arrive_and_wait(std::make_shared<Record>(4));
    EXPECT_EQ(barrier->generation(), 3u);
    EXPECT_EQ(calls, (std::vector<std::vector<int>>{{3}, {4}}));
  }
}

TEST_F(BarrierTest, LeavingCompletesAPhaseThatWaitsOnlyForTheLeaver) {
  for (int round = 0; round < ROUNDS; ++round) {
    auto barrier = get_infer_sync(3);
    std::vector<std::vector<int>> calls;
    barrier->observe_progress([&](SubscriberDataList list) { calls.push_back(ids_of(list)); });

    auto participant = [&](int id) {
      barrier->arrive_and_wait(std::make_shared<Record>(id));
      barrier->arrive_and_wait(std::make_shared<Record>(id));
    };
    std::thread b(participant, 2), c(participant, 3);
    barrier->arrive_and_wait(std::make_shared<Record>(1));
    // b and c are now in the second phase; the first participant leaves instead of arriving.
    wait_until_missing(*barrier, 1);
    // b and c have lowered the remaining count from 3 to 1. Leaving raises the removed count to 1,
    // the two match, and the phase completes on this thread.
    barrier->remove_one();
    b.join();
    c.join();

    EXPECT_EQ(barrier->generation(), 2u);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].size(), 3u);
    // b and c race into the second phase, so their order is not fixed.
    std::sort(calls[1].begin(), calls[1].end());
    EXPECT_EQ(calls[1], (std::vector<int>{2, 3}));
  }
}

TEST_F(BarrierTest, LeavingBeforeAnyoneArrivedCompletesNothing) {
  auto barrier = get_infer_sync(2);
  // With nobody waiting there is no phase to finish: 2 arrivals remain and 1 participant is
  // removed. The arrival below then lowers 2 to 1 and completes the phase alone.
  barrier->remove_one();
  EXPECT_EQ(barrier->generation(), 0u);
  barrier->arrive_and_wait(nullptr);
  EXPECT_EQ(barrier->generation(), 1u);
}

TEST_F(BarrierTest, TerminateReleasesWaitersAndCallsEachObserverOnce) {
  for (int round = 0; round < ROUNDS; ++round) {
    auto barrier = get_infer_sync(3);
    std::atomic<int> first = 0, second = 0;
    barrier->observe_termination([&] { ++first; });
    std::vector<std::thread> waiting;
    for (int id = 1; id <= 2; ++id) {
      waiting.emplace_back([&, id] { barrier->arrive_and_wait(std::make_shared<Record>(id)); });
    }
    // Without this, terminate() might run before the threads arrive; they would then return at
    // once and no waiter would have been released.
    wait_until_missing(*barrier, 1);
    barrier->observe_termination([&] { ++second; });
    barrier->terminate();
    for (auto& thread : waiting) thread.join();

    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    // Shutting down releases the waiters without completing their phase, so the generation stays
    // at 0, also after the late arrival below.
    EXPECT_EQ(barrier->generation(), 0u);
    barrier->arrive_and_wait(std::make_shared<Record>(3));
    EXPECT_EQ(barrier->generation(), 0u);
  }
}

TEST_F(BarrierTest, TerminationObserverOfAFinishedParticipantStillRuns) {
  for (int round = 0; round < ROUNDS; ++round) {
    auto barrier = get_infer_sync(2);
    // The flag is owned jointly by the observer and its participant, never by the thread.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread finished([barrier, stopped] {
      barrier->observe_termination([stopped] { *stopped = true; });
      barrier->arrive_and_wait(nullptr);
      barrier->remove_one();
    });
    barrier->arrive_and_wait(nullptr);
    finished.join();

    // Leaving does not withdraw an observer, so this calls one whose thread has already ended. The
    // call comes from a thread that never took part in a phase.
    std::thread terminating([barrier] { barrier->terminate(); });
    terminating.join();
    EXPECT_TRUE(*stopped);
  }
}

TEST_F(BarrierTest, ObserversMayRegisterWhileAnotherTerminates) {
  for (int round = 0; round < ROUNDS; ++round) {
    auto barrier = get_infer_sync(2);
    std::atomic<int> calls = 0;
    std::thread registering([&] {
      for (int i = 0; i < 20; ++i) barrier->observe_termination([&] { ++calls; });
    });
    barrier->terminate();
    registering.join();
    // Only an upper bound is certain: terminate() calls the observers registered so far, and those
    // added afterwards are not called.
    EXPECT_LE(calls, 20);
  }
}

TEST_F(BarrierTest, ObserverErrorReachesItsCallerAndStillReleasesEveryWaiter) {
  for (int round = 0; round < ROUNDS; ++round) {
    auto barrier = get_infer_sync(3);
    int later_observer_calls = 0;
    barrier->observe_progress([](SubscriberDataList) { throw std::runtime_error("disk full"); });
    barrier->observe_progress([&](SubscriberDataList) { ++later_observer_calls; });

    std::atomic<int> returned = 0, raised = 0;
    auto participant = [&](int id) {
      try {
        barrier->arrive_and_wait(std::make_shared<Record>(id));
        ++returned;
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "disk full");
        ++raised;
      }
    };
    std::vector<std::thread> threads;
    for (int id = 1; id <= 3; ++id) threads.emplace_back(participant, id);
    for (auto& thread : threads) thread.join();

    // The error surfaces in the one thread whose arrival completed the phase, whichever that is;
    // the other two return normally.
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(returned, 2);
    EXPECT_EQ(later_observer_calls, 1);
    EXPECT_EQ(barrier->generation(), 1u);
    // The barrier goes on working.
    barrier->remove_one();
    // Two of three have left at the start of a phase, so nothing completes yet. The next arrival
    // lowers 3 to 2, matches the removed count and runs the throwing observer on this thread.
    barrier->remove_one();
    EXPECT_THROW(barrier->arrive_and_wait(std::make_shared<Record>(4)), std::runtime_error);
    EXPECT_EQ(barrier->generation(), 2u);
  }
}

TEST_F(BarrierTest, LeavingThatCompletesAPhaseReleasesWaitersDespiteAnObserverError) {
  auto barrier = get_infer_sync(2);
  barrier->observe_progress([](SubscriberDataList) { throw std::runtime_error("disk full"); });
  std::thread waiting([&] { barrier->arrive_and_wait(std::make_shared<Record>(1)); });
  wait_until_missing(*barrier, 1);
  // Here the leaver completes the phase, so it gets the error. The waiter must return normally, as
  // an exception escaping its thread would end the process.
  EXPECT_THROW(barrier->remove_one(), std::runtime_error);
  waiting.join();
  EXPECT_EQ(barrier->generation(), 1u);
}

TEST_F(BarrierTest, TerminationObserverErrorLetsTheOthersRunAndReleasesWaiters) {
  auto barrier = get_infer_sync(2);
  int before = 0, after = 0;
  barrier->observe_termination([&] { ++before; });
  barrier->observe_termination([] { throw std::runtime_error("can't write"); });
  barrier->observe_termination([&] { ++after; });
  std::thread waiting([&] { barrier->arrive_and_wait(nullptr); });
  wait_until_missing(*barrier, 1);
  EXPECT_THROW(barrier->terminate(), std::runtime_error);
  waiting.join();
  EXPECT_EQ(before, 1);
  // The third observer runs although the second threw; the error is raised again only after all
  // have run and the waiters are released.
  EXPECT_EQ(after, 1);
  barrier->arrive_and_wait(nullptr);
  EXPECT_EQ(barrier->generation(), 0u);
}

TEST_F(BarrierTest, LeavingAfterTerminateCompletesNoPhase) {
  auto barrier = get_infer_sync(2);
  int calls = 0;
  barrier->observe_progress([&](SubscriberDataList) { ++calls; });
  std::thread waiting([&] { barrier->arrive_and_wait(std::make_shared<Record>(1)); });
  wait_until_missing(*barrier, 1);
  barrier->terminate();
  waiting.join();
  // One arrived and one leaves, which would complete the phase of a live barrier; the shut-down
  // check comes first, so neither the generation nor the observer is touched.
  barrier->remove_one();
  EXPECT_EQ(barrier->generation(), 0u);
  EXPECT_EQ(calls, 0);
}

TEST_F(BarrierTest, ArrivalWithoutParticipantsReturnsAtOnce) {
  auto empty = get_infer_sync(0);
  int calls = 0;
  empty->observe_progress([&](SubscriberDataList) { ++calls; });
  // Returns before the record is stored: 0 remaining is not more than 0 removed.
  empty->arrive_and_wait(std::make_shared<Record>(1));
  EXPECT_EQ(calls, 0);

  auto deserted = get_infer_sync(1);
  deserted->arrive_and_wait(nullptr);
  // The count is back at 1 after the finished phase, so no arrival is pending and leaving
  // completes nothing. The next arrival then finds 1 remaining against 1 removed and returns at
  // once, keeping the generation at 1.
  deserted->remove_one();
  deserted->arrive_and_wait(nullptr);
  EXPECT_EQ(deserted->generation(), 1u);
}

TEST_F(BarrierTest, RefusesANegativeCountButNotAnEmptyTester) {
  EXPECT_NO_THROW(get_infer_sync(0));
  // The check has to precede the conversion to unsigned, which would turn -2 into a count close to
  // 2^64 that arrivals would never use up.
  EXPECT_THROW(get_infer_sync(-2), std::invalid_argument);
}

}  // namespace
