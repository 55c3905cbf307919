// parlo.dll through its exports, loaded from the test's folder as the
// component loads it.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bus/parlo/parlo.h"
#include "platform/handles.h"
#include "platform/win_api.h"

namespace {

// Timeout handed to every flush below; each flush is expected to return 0, meaning all queued
// posts were delivered within it.
constexpr std::uint32_t wait_ms = 5000;

// Loaded during static initialization from the folder of the module holding this test. The two
// exports below are declared after it in the same file, so they are resolved only once it is set.
const winapi::unique_module g_parlo = winapi::load_library(
    (winapi::module_directory(winapi::current_module()) + L"parlo.dll").c_str());
const auto create_bus =
    winapi::get_proc_address_as<parlo::create_bus_fn>(g_parlo.get(), "create_bus");
const auto destroy_bus =
    winapi::get_proc_address_as<parlo::destroy_bus_fn>(g_parlo.get(), "destroy_bus");

// What a subscription received, read once the bus is flushed.
struct recorder {
  // Appended on the delivery thread without a lock, so tests read it only after a flush has
  // returned.
  std::vector<std::pair<std::uint32_t, DWORD>> items;  // id, delivering thread
  static void on_message(parlo::message* message, void* context) {
    static_cast<recorder*>(context)->items.emplace_back(message->message_id(),
                                                        ::GetCurrentThreadId());
  }
};

// Creates, stamps, posts and then releases the caller's reference whatever post returned. The test
// with post_then_change shows that releasing after posting still leaves a delivered copy.
std::uint32_t post(parlo::channel* channel, std::uint32_t id) {
  parlo::message* message = channel->get_bus()->create_message(0);
  message->set_message_id(id);
  const std::uint32_t result = channel->post(message);
  message->release();
  return result;
}

class parlo_test : public ::testing::Test {
 protected:
  // A fresh bus per test; the ASSERT ends the test before any use of a null bus, and TearDown
  // destroys it.
  void SetUp() override { ASSERT_NE(nullptr, bus_ = create_bus("test_bus")); }
  void TearDown() override { destroy_bus(bus_); }
  // Creating a channel that already exists also returns 0, so calling this twice with one name
  // puts two subscriptions on the same channel.
  parlo::channel* subscribed(const char* name, parlo::message_callback callback, void* context) {
    EXPECT_EQ(0u, bus_->create_channel(name));
    parlo::channel* channel = bus_->get_channel(name);
    EXPECT_EQ(0u, channel->create_subscription()->listen(callback, context, 0));
    return channel;
  }
  parlo::bus* bus_ = nullptr;
};

TEST_F(parlo_test, each_channel_sees_its_posts_in_order_on_the_delivery_thread) {
  recorder got[2];
  parlo::channel* channels[2] = {subscribed("a", &recorder::on_message, &got[0]),
                                 subscribed("b", &recorder::on_message, &got[1])};
  EXPECT_EQ(0u, bus_->create_channel("a")) << "creating it again keeps the one channel";
  EXPECT_EQ(channels[0], bus_->get_channel("a"));
  EXPECT_EQ(2u, bus_->channel_count());
  // Even ids go to "a" and odd ids to "b", so subscriber k must see 2i+k at position i: for k = 1
  // and i = 2 that is id 5.
  for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(0u, post(channels[i % 2], i));
  ASSERT_EQ(0u, bus_->flush(wait_ms));
  for (std::uint32_t k = 0; k < 2; ++k) {
    ASSERT_EQ(500u, got[k].items.size());
    for (std::uint32_t i = 0; i < 500; ++i) {
      EXPECT_EQ(2 * i + k, got[k].items[i].first);
      // Every delivery, on either channel, must come from the thread that delivered the very first
      // message.
      EXPECT_EQ(got[0].items[0].second, got[k].items[i].second) << "one delivery thread";
    }
  }
  // Delivery happens on the bus's own thread, never on the posting test thread.
  EXPECT_NE(::GetCurrentThreadId(), got[0].items[0].second);
}

// Counts calls, and those after the test declared the subscription gone.
struct counted {
  // Atomic because the callback writes them on the delivery thread while the test thread reads
  // them.
  std::atomic<std::uint64_t> calls{0}, late{0};
  std::atomic<bool> inside{false}, gone{false};
  static void on_message(parlo::message*, void* context) {
    auto* self = static_cast<counted*>(context);
    self->inside = true;
    if (self->gone) ++self->late;
    ++self->calls;
    for (volatile int spin = 0; spin < 2000; ++spin) {
    }  // widens the window in which removal meets a running call
    self->inside = false;
  }
};

// A poster thread floods the channel while each round adds a subscription, lets it receive, then
// destroys it. Any call counted after destroy_subscription has returned fails the round.
TEST_F(parlo_test, no_callback_runs_after_destroy_subscription_returns) {
  ASSERT_EQ(0u, bus_->create_channel("busy"));
  parlo::channel* c = bus_->get_channel("busy");
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    for (int sent = 1; !stop; ++sent) {
      EXPECT_EQ(0u, post(c, 1));
      // Flushing every 16th post stops the queue from growing without bound while subscriptions
      // come and go.
      EXPECT_EQ(0u, sent % 16 == 0 ? bus_->flush(wait_ms) : 0u);  // keeps the queue short
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int rounds = 0;
  // At most 300 rounds or 20 seconds, and the loop stops at the first failure so one fault is not
  // repeated hundreds of times.
  for (; rounds < 300 && std::chrono::steady_clock::now() < deadline && !HasFailure(); ++rounds) {
    counted on_sub;
    parlo::subscription* subscription = c->create_subscription();
    EXPECT_EQ(0u, subscription->listen(&counted::on_message, &on_sub, 0));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (on_sub.calls < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(0u, c->destroy_subscription(subscription));
    EXPECT_FALSE(on_sub.inside);
    // Set only after destroy returned, so the callback counts any later call in late.
    on_sub.gone = true;
    EXPECT_EQ(0u, bus_->flush(wait_ms));  // whatever could still come is delivered by now
    EXPECT_EQ(0u, on_sub.late.load()) << "round " << rounds;
    EXPECT_GE(on_sub.calls.load(), 3u);
  }
  stop = true;
  poster.join();
  // Ensures the deadline still left enough rounds for the race to have been exercised.
  EXPECT_GE(rounds, 20);
}

// Posts message 1 from the delivery thread, where it cannot be delivered
// before this returns, then changes and releases it.
void post_then_change(parlo::message* message, void* context) {
  // Only message 0 triggers the nested post, so message 1 arriving here does not post again.
  if (message->message_id() != 0) return;
  auto* bus = static_cast<parlo::bus*>(context);
  parlo::message* mine = bus->create_message(0);
  mine->set_message_id(1);
  EXPECT_EQ(0u, bus->get_channel("copy")->post(mine));
  // The change after post must not reach the queued message: the recorder expects id 1, not 2.
  mine->set_message_id(2);
  EXPECT_EQ(0u, mine->release());
}

TEST_F(parlo_test, a_posted_message_the_caller_changes_and_releases_is_delivered_as_posted) {
  recorder got;
  subscribed("copy", &post_then_change, bus_);
  ASSERT_EQ(0u, post(subscribed("copy", &recorder::on_message, &got), 0));
  // The first flush delivers 0, and its callback posts 1 during that delivery, so a second flush
  // is needed.
  ASSERT_EQ(0u, bus_->flush(wait_ms));  // message 0, and so the post of 1
  ASSERT_EQ(0u, bus_->flush(wait_ms));  // message 1
  ASSERT_EQ(2u, got.items.size());
  EXPECT_EQ(1u, got.items[1].first);
}

// A message whose blob was refused is not posted at all: delivered, it would
// reach its receivers without the blob they read. Its copies neither; a
// cleared message is whole again.
TEST_F(parlo_test, a_message_whose_blob_was_refused_is_not_posted) {
  recorder got;
  parlo::channel* channel = subscribed("whole", &recorder::on_message, &got);
  const std::vector<char> big(parlo::max_message_size, 'b');
  parlo::message* message = bus_->create_message(0);
  ASSERT_EQ(0u, message->set_blob("small", "s", 1));
  // A blob as large as max_message_size is refused. The refusal marks the whole message, and the
  // copy made afterwards inherits the mark.
  EXPECT_EQ(parlo::error_invalid_parameter, message->set_blob("big", big.data(), big.size()));
  EXPECT_EQ(0u, message->set_blob("small", "t", 1)) << "a later blob does not make it whole";
  parlo::message* copy = message->copy();
  EXPECT_EQ(parlo::error_invalid_data, channel->post(message));
  EXPECT_EQ(parlo::error_invalid_data, channel->post(copy));
  // Clearing drops the refusal mark, so the same message posts and arrives with id 7.
  ASSERT_EQ(0u, message->clear());
  message->set_message_id(7);
  EXPECT_EQ(0u, channel->post(message));
  ASSERT_EQ(0u, bus_->flush(wait_ms));
  ASSERT_EQ(1u, got.items.size());
  EXPECT_EQ(7u, got.items[0].first);
  // A refusal on a sealed message leaves it as it was sealed.
  message->seal();
  // Once sealed, set_blob is denied, but that denial does not mark the message, so it still posts.
  EXPECT_EQ(parlo::error_access_denied, message->set_blob("late", "x", 1));
  EXPECT_EQ(0u, channel->post(message));
  EXPECT_EQ(0u, copy->release());
  EXPECT_EQ(0u, message->release());
}

TEST_F(parlo_test, null_arguments_are_refused_with_87) {
  // A null name yields no bus, and destroying a null bus must return without effect.
  EXPECT_EQ(nullptr, create_bus(nullptr));
  destroy_bus(nullptr);
  EXPECT_EQ(parlo::error_invalid_parameter, bus_->create_channel(nullptr));
  ASSERT_EQ(0u, bus_->create_channel("a"));
  parlo::channel* c = bus_->get_channel("a");
  EXPECT_EQ(parlo::error_invalid_parameter, c->post(nullptr));
  EXPECT_EQ(parlo::error_invalid_parameter, c->destroy_subscription(nullptr));
  EXPECT_EQ(parlo::error_invalid_parameter, c->create_subscription()->listen(nullptr, nullptr, 0));
  parlo::message* message = bus_->create_message(0);
  EXPECT_EQ(parlo::error_invalid_parameter, message->set_blob("x", nullptr, 1));
  EXPECT_EQ(0u, message->release());
}

}  // namespace
