#include "internal/repository/sync_push_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/harness/waits.hpp"

namespace velquin::repository {
namespace {

PushQueue::Clock::time_point far() { return PushQueue::Clock::now() + test::kSafetyNet; }

// A push waiting on its own thread for its turn, which it holds until told.
class Waiter {
 public:
  Waiter(PushQueue& q, std::vector<std::string> records, std::string member = "m")
      : thread_([this, &q, records = std::move(records), member = std::move(member)] {
          auto turn = q.Wait(member, records, far(), [&] { waited_ = true; });
          if (turn) {
            got_ = true;
            done_.Wait();
          } else {
            busy_ = turn.error().is(base::ErrorKind::kBusy);
          }
          ended_ = true;
        }) {}
  ~Waiter() {
    done_.Open();
    thread_.join();
  }
  bool Got() const { return got_; }
  bool Waited() const { return waited_; }
  bool Ended() const { return ended_; }
  bool Busy() const { return busy_; }
  void Finish() {
    done_.Open();
    EXPECT_TRUE(test::WaitUntil([&] { return ended_.load(); }));
  }

 private:
  std::atomic<bool> got_{false}, ended_{false}, waited_{false}, busy_{false};
  test::Gate done_;
  std::thread thread_;
};

// A push waits only for earlier pushes that write one of its records, in the
// order they came; others go by, up to the pushes that may run at once.
TEST(PushQueue, APushWaitsOnlyForEarlierPushesOfItsRecords) {
  PushQueue q(2, 8, 8, 8);
  auto first = q.Wait("m", {"c/a", "c/b"}, far());
  ASSERT_TRUE(first);
  Waiter sameRecord(q, {"c/b"});
  ASSERT_TRUE(test::WaitUntil([&] { return q.InLine() == 2; }));
  Waiter other(q, {"c/z"});
  EXPECT_TRUE(test::WaitUntil([&] { return other.Got(); }));
  // Two run: a third, of yet another record, waits for a place.
  Waiter third(q, {"c/y"});
  ASSERT_TRUE(test::WaitUntil([&] { return q.InLine() == 4; }));
  EXPECT_FALSE(third.Got());
  other.Finish();
  EXPECT_TRUE(test::WaitUntil([&] { return third.Got(); }));
  EXPECT_FALSE(sameRecord.Got());
  third.Finish();
  first->End();
  EXPECT_TRUE(test::WaitUntil([&] { return sameRecord.Got(); }));
}

// A push whose bound passes while its record is taken gives up; one that
// finds the line full is told at once; neither keeps its place.
TEST(PushQueue, AWaitEndsBusyAtItsBoundOrWhenTheLineIsFull) {
  PushQueue q(4, 1, 4, 4);
  auto first = q.Wait("m", {"r"}, far());
  ASSERT_TRUE(first);
  // Its bound passed while the record was taken: it is not given the turn.
  auto bounded = q.Wait("m", {"r"}, PushQueue::Clock::now());
  ASSERT_FALSE(bounded);
  EXPECT_TRUE(bounded.error().is(base::ErrorKind::kBusy));
  Waiter waiting(q, {"r"});
  ASSERT_TRUE(test::WaitUntil([&] { return q.InLine() == 2; }));
  auto full = q.Wait("other", {"r"}, far());
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(base::ErrorKind::kBusy));
  // A push of another record runs whatever the line holds.
  EXPECT_TRUE(q.Wait("other", {"s"}, far()));
  first->End();
  EXPECT_TRUE(test::WaitUntil([&] { return waiting.Got(); }));
  waiting.Finish();
  EXPECT_EQ(q.InLine(), 0u);
}

// One member runs at most its share of the places and waits in at most its
// share of the line, whatever records its pushes write; one past both is
// told at once. Another member's pushes keep every other place: they run at
// once, and wait in line where they must.
TEST(PushQueue, OneMemberTakesOnlyItsShareOfThePlaces) {
  PushQueue q(4, 4, 2, 1);
  auto a = q.Wait("flood", {"f/1"}, far());
  auto b = q.Wait("flood", {"f/2"}, far());
  ASSERT_TRUE(a && b);
  // Its third push writes nothing taken, yet waits for the member's share.
  Waiter third(q, {"f/3"}, "flood");
  ASSERT_TRUE(test::WaitUntil([&] { return third.Waited(); }));
  EXPECT_FALSE(third.Got());
  auto fourth = q.Wait("flood", {"f/4"}, far());
  ASSERT_FALSE(fourth);
  EXPECT_TRUE(fourth.error().is(base::ErrorKind::kBusy));
  EXPECT_TRUE(test::WaitUntil([&] { return q.InLine() == 3; }));

  // Another member runs beside them, and its push of a taken record waits.
  auto other = q.Wait("other", {"s"}, far());
  ASSERT_TRUE(other);
  Waiter behind(q, {"s"}, "other");
  ASSERT_TRUE(test::WaitUntil([&] { return behind.Waited(); }));
  other->End();
  EXPECT_TRUE(test::WaitUntil([&] { return behind.Got(); }));
  behind.Finish();

  a->End();
  EXPECT_TRUE(test::WaitUntil([&] { return third.Got(); }));
  third.Finish();
}

// A push that waits only for its member's share holds up no other
// member's push of its records: that one runs at once, and the waiting one
// follows it.
TEST(PushQueue, APushWaitingForItsMembersShareHoldsUpNoOneElse) {
  PushQueue q(4, 4, 1, 2);
  auto first = q.Wait("flood", {"f"}, far());
  ASSERT_TRUE(first);
  Waiter flooded(q, {"s"}, "flood");
  ASSERT_TRUE(test::WaitUntil([&] { return flooded.Waited(); }));
  Waiter other(q, {"s"}, "other");
  EXPECT_TRUE(test::WaitUntil([&] { return other.Got(); }));
  // Its member's place is free now, but the other push of its record runs.
  first->End();
  ASSERT_TRUE(test::WaitUntil([&] { return q.InLine() == 2; }));
  EXPECT_FALSE(flooded.Got());
  other.Finish();
  EXPECT_TRUE(test::WaitUntil([&] { return flooded.Got(); }));
}

}  // namespace
}  // namespace velquin::repository
