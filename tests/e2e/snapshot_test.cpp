// A host that watches a bus only after create_bus (its gateway already
// serving) must still end up with every listener exactly once: the listener
// snapshot joined to the numbered notifications that follow it
// (vorbel::listener_table), against a peer process and against this
// process's own registrations racing the attach.
#include <gtest/gtest.h>

#include <vorbel/host.h>

#include <atomic>
#include <thread>

#include "e2e/host_process.h"

namespace {

using namespace e2e;
using namespace test_support;

struct watched final : vorbel::listener_table {};

std::string describe(const std::vector<vorbel::listener_table::entry>& entries) {
  std::string text;
  for (const auto& [pid, channel, id] : entries) text += " " + std::to_string(pid) + "/" + channel + "/" + id;
  return text.empty() ? " (empty)" : text;
}

// Waits until `t` holds exactly `expected` (sorted) and says what it held.
::testing::AssertionResult converges(const watched& t, const std::vector<vorbel::listener_table::entry>& expected) {
  if (wait_until([&] { return t.entries() == expected; }, patience)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << patience.count() << " ms for the table" << describe(expected)
                                       << "; it held" << describe(t.entries());
}

// The bus's own answer now, as a fresh table sees it.
std::vector<vorbel::listener_table::entry> truth(ibus* bus) {
  watched fresh;
  if (fresh.attach(bus) != 0) return {};
  fresh.detach(bus);
  return fresh.entries();
}

class snapshot_test : public ::testing::Test {
 protected:
  void SetUp() override { clear_log(); }
};

TEST_F(snapshot_test, bad_arguments_are_refused_and_nothing_is_called) {
  vorbel_impl registry;
  config_provider provider;
  provider.local = {"alerts"};
  ibus* bus = registry.create_bus("main", &provider);
  ASSERT_NE(bus, nullptr);
  auto* snapshot = static_cast<ilistener_snapshot*>(bus->GetInterface(IID_ilistener_snapshot));
  ASSERT_NE(snapshot, nullptr);
  struct counting final : ilistener_snapshot_sink {
    void on_snapshot_size(std::uint64_t) override { ++calls; }
    void on_snapshot_listener(std::uint32_t, const char*, const char*) override { ++calls; }
    int calls = 0;
  } sink;
  std::uint64_t last = 77;
  EXPECT_EQ(snapshot->take_listener_snapshot(nullptr, &last), 87u);
  EXPECT_EQ(snapshot->take_listener_snapshot(&sink, nullptr), 87u);
  EXPECT_EQ(sink.calls, 0);
  EXPECT_EQ(last, 77u);
  EXPECT_TRUE(has_line(L"bus::take_listener_snapshot", L"sink is nullptr")) << dump_log();

  // A listener registered twice is in the snapshot twice; the number counts
  // every notification posted.
  ASSERT_EQ(bus->register_listener("alerts", "x"), 0u);
  ASSERT_EQ(bus->register_listener("alerts", "x"), 0u);
  ASSERT_EQ(bus->register_listener("alerts", "a"), 0u);
  ASSERT_EQ(bus->unregister_listener("alerts", "a"), 0u);
  ASSERT_EQ(snapshot->take_listener_snapshot(&sink, &last), 0u);
  EXPECT_EQ(last, 4u);
  EXPECT_EQ(sink.calls, 3);
  registry.destroy_bus("main");
}

// This process's registrations race the attach on another thread; every
// add and remove is notified once, or already in the snapshot, never both.
TEST_F(snapshot_test, own_registrations_racing_the_attach_are_neither_lost_nor_doubled) {
  vorbel_impl registry;
  config_provider provider;
  provider.local = {"alerts"};
  ibus* bus = registry.create_bus("main", &provider);
  ASSERT_NE(bus, nullptr);
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> go{false};
    std::thread churn([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 300; ++i) {
        const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
        bus->register_listener("alerts", id.c_str());
        if (i % 3 == 0) bus->unregister_listener("alerts", id.c_str());
      }
    });
    watched t;
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
    ASSERT_EQ(t.attach(bus), 0u);
    churn.join();
    const ::testing::AssertionResult same = converges(t, truth(bus));
    t.detach(bus);
    EXPECT_EQ(t.unmatched_removals(), 0u) << "round " << round;
    if (!same) {
      ADD_FAILURE() << "round " << round << ": " << same.message();
      break;  // one round says it all; the others would wait as long again
    }
  }
  registry.destroy_bus("main");
}

// The case a host meets: its bus serves a pipe from create_bus on, a peer
// joins and registers a burst before the host's observer exists, and goes
// on while the host attaches.
TEST_F(snapshot_test, a_peer_that_joined_before_the_observer_is_seen_whole_and_once) {
  const std::string pipe = "\\\\.\\pipe\\vorbel_e2e_snapshot";
  vorbel_impl registry;
  config_provider provider;
  provider.local = {"alerts"};
  provider.exports.push_back({"alerts", pipe, true, 3, 0});
  ibus* bus = registry.create_bus("main", &provider);
  ASSERT_NE(bus, nullptr);
  ASSERT_NE(registry.get_gateway("main"), nullptr);
  ASSERT_EQ(bus->register_listener("alerts", "own"), 0u);
  // Another observer of the host that takes its time: notifications queue
  // up behind it, so the table the snapshot copies runs ahead of them, and
  // the attach lands among notifications the snapshot already holds.
  struct slow_observer final : vorbel::bus_observer_adapter {
    void on_new_listener(std::uint32_t, const char*, const char*) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  } slow;
  ASSERT_TRUE(bus->add_observer(&slow, 0));

  auto peer = start_host("host_a", "snapshot_peer", host_config({pipe}));
  ASSERT_TRUE(peer->ready()) << peer->output();
  ASSERT_FALSE(peer->wait_line("connect remote pipe=").empty()) << "the peer never joined:" << peer->output();
  const int count = 400;
  for (int i = 0; i < count; ++i) peer->send("register alerts p" + std::to_string(i));
  for (int i = 0; i < count; i += 4) peer->send("unregister alerts p" + std::to_string(i));
  peer->send("echo burst-sent");
  // Part of the burst is in the bus's table before the observer exists.
  // (p21: every fourth one is removed again.)
  ASSERT_TRUE(wait_until([&] { return bus->is_registered_listener("alerts", "p21"); }, patience))
      << "the peer's first listeners never reached this process:\n" << peer->output() << "\nthe bus's table:" << describe(truth(bus));

  watched t;
  ASSERT_EQ(t.attach(bus), 0u);
  ASSERT_TRUE(peer->wait_for("burst-sent"));

  std::vector<vorbel::listener_table::entry> expected{{own(), "alerts", "own"}};
  for (int i = 0; i < count; ++i) {
    if (i % 4 != 0) expected.emplace_back(peer->pid(), "alerts", "p" + std::to_string(i));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(converges(t, expected));
  EXPECT_EQ(t.unmatched_removals(), 0u);

  // The peer's end removes its listeners from the table, once each.
  peer.reset();
  EXPECT_TRUE(converges(t, {{own(), "alerts", "own"}}));
  EXPECT_EQ(t.unmatched_removals(), 0u);
  t.detach(bus);
  bus->remove_observer(&slow, 0);
  registry.destroy_bus("main");
}

}  // namespace
