/*
 * Drives the task and notification hubs and a bare Subscription through their public functions,
 * checking exact JSON, key matching, the queue limit, closing and the ready signal. The hubs
 * outlive a single test, so each test uses its own keys and unsubscribes at its end. Everything
 * runs on one thread, so a published message is already queued when the next line reads it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/realtime/notifications.hpp"
#include "internal/realtime/tasks.hpp"

namespace velquin::realtime {
namespace {

// Empties the queue as it reads, so a second call returns only what was published since.
std::vector<std::string> texts(const std::shared_ptr<Subscription>& sub) {
  std::vector<std::string> out;
  for (const auto& m : sub->Take()) out.push_back(*m);
  return out;
}

TEST(TaskHub, EveryStreamOfTheProjectGetsOneEvent) {
  auto a = SubscribeTasks("p-both");
  auto b = SubscribeTasks("p-both");
  auto other = SubscribeTasks("P-BOTH");  // keys are exact: no case folding
  PublishTask({kTaskCreated, "p-both", "t1"});
  const std::string want = R"({"type":"created","project_id":"p-both","task_id":"t1"})";
  EXPECT_EQ(texts(a), std::vector<std::string>{want});
  EXPECT_EQ(texts(b), std::vector<std::string>{want});
  EXPECT_TRUE(texts(other).empty());
  // The same encoded text is shared, not copied per subscriber.
  PublishTask({kTaskUpdated, "p-both", "t1"});
  // Compares pointers, not text. The earlier texts calls emptied both queues, so index 0 is the
  // update; at(0) throws, and so fails the test, if nothing arrived.
  EXPECT_EQ(a->Take().at(0).get(), b->Take().at(0).get());
  for (auto& s : {a, b}) UnsubscribeTasks("p-both", s);
  UnsubscribeTasks("P-BOTH", other);
}

TEST(TaskHub, EncodingAndDroppedEvents) {
  EXPECT_EQ(EncodeTaskEvent({kTaskCustomFieldUpdated, "p", ""}),
            R"({"type":"custom_field_updated","project_id":"p"})");
  EXPECT_EQ(EncodeTaskEvent({kTaskDeleted, "<p>", "t"}),
            R"({"type":"deleted","project_id":"\u003cp\u003e","task_id":"t"})");

  auto empty = SubscribeTasks("");
  // PublishTask returns early for an empty project id, so even a subscription under the empty key
  // gets nothing, unlike in the notification hub.
  PublishTask({kTaskCreated, "", "t"});
  EXPECT_EQ(empty->Queued(), 0u);
  UnsubscribeTasks("", empty);
  // Nobody listening: nothing is kept for a later subscriber.
  PublishTask({kTaskCreated, "p-late", "t"});
  auto late = SubscribeTasks("p-late");
  EXPECT_EQ(late->Queued(), 0u);
  UnsubscribeTasks("p-late", late);
}

TEST(TaskHub, AFullQueueDropsOnlyForThatSubscriber) {
  auto stuck = SubscribeTasks("p-full");
  auto reader = SubscribeTasks("p-full");
  std::vector<std::string> got;
  // Nine is one more than kCapacity. The reader is emptied each round and gets t1 to t9; the stuck
  // queue is full after t8 and refuses t9.
  for (int i = 1; i <= 9; ++i) {
    PublishTask({kTaskUpdated, "p-full", "t" + std::to_string(i)});
    for (auto& t : texts(reader)) got.push_back(t);
  }
  ASSERT_EQ(got.size(), 9u);
  auto kept = texts(stuck);
  ASSERT_EQ(kept.size(), Subscription::kCapacity);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], got[i]);  // oldest first, ninth lost
  // Taking makes room again.
  PublishTask({kTaskUpdated, "p-full", "t10"});
  EXPECT_EQ(stuck->Queued(), 1u);
  UnsubscribeTasks("p-full", stuck);
  UnsubscribeTasks("p-full", reader);
}

TEST(TaskHub, UnsubscribeClosesAndTheLastOneRemovesTheKey) {
  auto a = SubscribeTasks("p-gone");
  auto b = SubscribeTasks("p-gone");
  EXPECT_EQ(TaskSubscribers("p-gone"), 2u);
  UnsubscribeTasks("p-gone", a);
  EXPECT_TRUE(a->Closed());
  EXPECT_FALSE(a->Offer(std::make_shared<const std::string>("x")));
  EXPECT_TRUE(HasTaskSubscribers("p-gone"));
  UnsubscribeTasks("p-gone", b);
  EXPECT_FALSE(HasTaskSubscribers("p-gone"));
  EXPECT_EQ(TaskSubscribers("p-gone"), 0u);
  // Under a key it was never registered with, it is still closed.
  auto c = SubscribeTasks("p-c");
  // Nothing is registered under p-elsewhere, so c is closed but stays in the hub under p-c until
  // the call with the right key removes it.
  UnsubscribeTasks("p-elsewhere", c);
  EXPECT_TRUE(c->Closed());
  EXPECT_TRUE(HasTaskSubscribers("p-c"));
  UnsubscribeTasks("p-c", c);
  EXPECT_FALSE(HasTaskSubscribers("p-c"));
}

TEST(Subscription, ReadySignalsOncePerTakeAndOnClose) {
  Subscription sub;
  auto msg = std::make_shared<const std::string>("m");
  ASSERT_TRUE(sub.Offer(msg));
  int signals = 0;
  sub.OnReady([&] { ++signals; });
  EXPECT_EQ(signals, 1);  // something was already waiting
  ASSERT_TRUE(sub.Offer(msg));
  EXPECT_EQ(signals, 1);  // not taken yet: no second signal
  // Starts true so that the check below proves Take wrote false.
  bool closed = true;
  EXPECT_EQ(sub.Take(&closed).size(), 2u);
  EXPECT_FALSE(closed);
  ASSERT_TRUE(sub.Offer(msg));
  // The Take above armed the signal again, so this offer raises the count from 1 to 2.
  EXPECT_EQ(signals, 2);
  (void)sub.Take();
  // The queue was emptied just before, so the third signal can come only from closing.
  sub.Close();
  EXPECT_EQ(signals, 3);
  EXPECT_TRUE(sub.Take(&closed).empty());
  EXPECT_TRUE(closed);
}

TEST(NotificationHub, DeliveryPerUser) {
  auto first = SubscribeNotifications("u-1");
  auto second = SubscribeNotifications("u-1");
  auto nobody = SubscribeNotifications("");
  PublishNotification({kNotificationCreated, "n1", "u-1"});
  PublishNotification({kNotificationReadAll, "", "u-1"});
  PublishNotification({kNotificationRead, "n2", ""});  // the empty user id is a key too
  const std::vector<std::string> want = {
      R"({"type":"created","notification_id":"n1","user_id":"u-1"})",
      R"({"type":"read_all","user_id":"u-1"})"};
  EXPECT_EQ(texts(first), want);
  EXPECT_EQ(texts(second), want);
  EXPECT_EQ(texts(nobody),
            std::vector<std::string>{R"({"type":"read","notification_id":"n2","user_id":""})"});
  for (auto& s : {first, second}) UnsubscribeNotifications("u-1", s);
  UnsubscribeNotifications("", nobody);
  EXPECT_FALSE(HasNotificationSubscribers("u-1"));
  EXPECT_EQ(NotificationSubscribers(""), 0u);
}

}  // namespace
}  // namespace velquin::realtime
