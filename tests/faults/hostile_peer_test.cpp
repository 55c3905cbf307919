// A hostile or broken peer against this serving process, across real
// processes: hostile_peer (admitted like any program of the build) sends
// broken frames and malformed or oversized listeners messages, and peers die
// while connected or half-way through a frame. The serving process must drop
// what is broken with the right lines, purge what a dead peer had, stay up,
// and leave a well-behaved peer's table as it was.
#include <gtest/gtest.h>

#include <tuple>

#include "trust/intruder.h"

namespace {

using namespace e2e;
using namespace test_support;
using namespace trust_test;
namespace frame = parlo::ipc::frame;

const std::string pipe = "\\\\.\\pipe\\vorbel_faults_hostile";

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// A frame header: length field and type byte.
bytes header(std::uint64_t length, unsigned char type) {
  bytes out{type};
  for (int shift = 24; shift >= 0; shift -= 8) out.insert(out.begin(), static_cast<unsigned char>(length >> shift));
  return out;
}
bytes message(const bytes& wire) {
  bytes out;
  frame::encode_message("vorbel_service", wire.data(), wire.size(), out);
  return out;
}
// A message on "vorbel_service" with `id` (2: listeners) and, when given,
// the blob "params".
bytes service(std::uint32_t id, const bytes* params) {
  parlo::codec::message_content content{id, {}};
  if (params != nullptr) content.fields.push_back({"params", *params});
  bytes wire;
  parlo::codec::encode(content, wire);
  return message(wire);
}

// A hostile_peer process aimed at `pipe`.
struct hostile : intruder {
  explicit hostile(const std::string& name) : intruder("..\\fault_peers\\hostile_peer.exe", name, pipe) {}
};

// This process serving, with a well-behaved peer connected: the peer has two
// listeners, we have one, and each has learned the other's.
class hostile_peer_test : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_log();
    ASSERT_TRUE(server.up()) << dump_log();
    good = start_host("host_a", "good_peer", host_config({pipe}));
    ASSERT_TRUE(good->ready()) << good->output();
    for (const std::string& id : good_items) good->send("register alerts " + id);
    ASSERT_TRUE(server.observer.wait_has(good->pid(), "good2")) << dump_log();
    ASSERT_TRUE(good->wait_for(plus(own(), "server")));
  }

  std::string connected_to_us() const { return "ok server=" + std::to_string(own()); }

  // Waits until the serving bus has heard of `count` connections. A list
  // that arrives before the bus heard of its sender's connection is dropped
  // when that process has disconnected before (a real peer sends it again
  // when asked; hostile_peer never reads), so a reconnecting hostile peer
  // sends its list only after this.
  ::testing::AssertionResult bus_has_connections(std::size_t count) {
    if (!wait_until([&] { return server.connection_count() == count; }, patience)) {
      return ::testing::AssertionFailure() << "waited " << patience.count() << " ms for " << count
                                           << " connections; the gateway had " << server.connection_count();
    }
    // The bus hears of a connection in the task after the one that records it.
    server.connection_count();
    return ::testing::AssertionSuccess();
  }

  // The well-behaved peer still reaches us (its probe goes after all a
  // hostile peer sent: once it is in, that was handled), and both its
  // tables, its own and ours of it, are as they were.
  void expect_good_peer_untouched() {
    good->send("register alerts probe");
    EXPECT_TRUE(server.observer.wait_has(good->pid(), "probe", true, 2 * patience)) << dump_log();
    good->send("unregister alerts probe");
    EXPECT_TRUE(server.observer.wait_has(good->pid(), "probe", false));
    EXPECT_EQ(good_items, server.observer.current()[good->pid()]);
    const table expected{{own(), {"server"}}, {good->pid(), good_items}};
    table now;
    EXPECT_TRUE(wait_until([&] { return peer_table(*good, now) && now == expected; }, patience))
        << "the good peer's table: " << testing::PrintToString(now);
  }

  this_process server{{{pipe, 0}}, {}, "server"};
  std::unique_ptr<host_process> good;
  const items good_items{"good1", "good2"};
};

TEST_F(hostile_peer_test, broken_frames_end_only_the_hostile_connection) {
  hostile peer("hostile_frames");
  ASSERT_TRUE(peer.ready()) << peer.output();
  bytes cut = listeners(peer.pid(), 50, "t");
  cut.pop_back();
  // A listeners message whose blob is one byte over the messaging library's
  // 16 MiB, in a frame within the pipe's limit; by hand, as the codec
  // refuses to encode it.
  bytes oversized = text("PRL1") + bytes{2, 0, 0, 0, 1, 0, 0, 0, 6, 0, 1, 0, 0, 1} + text("params");
  oversized.resize(oversized.size() + (16u << 20) + 1, 'x');
  const wchar_t* const undecodable = L"channel=vorbel_service: undecodable message, err=13";
  const wchar_t* const by_peer = L"closed by the peer";
  // What, the data, whether a hello and one listener go first, and the line
  // of the connection in the serving process.
  const std::tuple<const char*, bytes, bool, const wchar_t*> cases[] = {
      {"text from a stray client", text("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"), false, L"bad frame (oversized"},
      {"length one over the largest", header(frame::max_frame_length + 1, 2) + bytes(64), true,
       L"bad frame (oversized"},
      {"empty frame", header(0, 2), true, L"bad frame (empty frame"},
      {"unknown type", header(6, 0x7F) + bytes(5), true, L"bad frame (unknown type, length 6)"},
      {"hello of another version", hello(2), false, L"bad hello (bad version)"},
      {"message before the hello", listeners(peer.pid(), 1, "early"), false, L"a message before the hello"},
      {"second hello", hello(), true, L"a second hello"},
      {"message without a channel name", header(8, 2) + bytes{0, 0} + text("PRL1") + bytes{0}, true,
       L"bad message (bad name)"},
      {"undecodable message", message(text("not parlo")), true, undecodable},
      {"listeners message over 16 MiB", message(oversized), true, undecodable},
      {"frame cut off, then closed", header(1000, 2) + bytes(100), true, by_peer},
      {"listeners frame cut off, then closed", cut, true, by_peer},
  };
  for (const auto& [what, data, hello_first, line] : cases) {
    SCOPED_TRACE(what);
    clear_log();
    ASSERT_EQ(connected_to_us(), peer.run("connect"));
    if (hello_first) {
      ASSERT_EQ("ok", peer.write(hello()));
      ASSERT_TRUE(bus_has_connections(2));
      ASSERT_EQ("ok", peer.write(listeners(peer.pid(), 1, "h")));
      ASSERT_TRUE(server.observer.wait_has(peer.pid(), "h0")) << dump_log();
    }
    peer.write(data);  // the server may close before all of it is written
    if (line == by_peer) peer.run("close");  // only that ends a cut-off frame
    EXPECT_TRUE(wait_for_line(L"parlo_ipc::server_connection::run", line, patience)) << dump_log();
    EXPECT_TRUE(wait_for_line(L"gateway_observer::on_local_disconnect", L"handle=", patience)) << dump_log();
    EXPECT_EQ(line != by_peer, !find_lines(L"gateway_observer::on_local_error", L" err=13").empty()) << dump_log();
    EXPECT_TRUE(server.observer.wait_gone(peer.pid())) << "its listeners go with its connection";
    EXPECT_TRUE(find_lines(L"comm::service_channel::on_message", L"").empty()) << dump_log();
    peer.run("close");
  }
  expect_good_peer_untouched();
}

// Malformed lists keep the connection; then the peer drops its connection
// and comes straight back, again and again: each admission and each new
// listening instance set the pipe's DACL (at once, they crashed the serving
// process under Wine), and each list races its own disconnect.
TEST_F(hostile_peer_test, malformed_listeners_messages_are_dropped_and_a_flapping_peer_leaves_nothing) {
  hostile peer("hostile_messages");
  ASSERT_TRUE(peer.ready());
  ASSERT_EQ(connected_to_us(), peer.run("connect"));
  ASSERT_EQ("ok", peer.write(hello() + listeners(peer.pid(), 2, "m")));
  ASSERT_TRUE(server.observer.wait_has(peer.pid(), "m1")) << dump_log();
  clear_log();
  const bytes garbage(300, 0xA5), empty;
  // The last list is delivered after all the rest: once it is in, every
  // message before it has been handled.
  ASSERT_EQ("ok", peer.write(service(2, nullptr) + service(2, &empty) + service(2, &garbage) +
                             service(77, &garbage) + listeners(own(), 3, "fake") + listeners(peer.pid(), 3, "m")));
  ASSERT_TRUE(server.observer.wait_has(peer.pid(), "m2")) << dump_log();
  const auto lines = find_lines(L"comm::service_channel::on_message", L"");
  ASSERT_EQ(2u, lines.size()) << dump_log();
  EXPECT_EQ(L"unexpected service_channel_messages_id::listeners params blob:  buf is nullptr, size=0",
            lines[0].text);
  EXPECT_EQ(L"unexpected service_channel_messages_id::listeners params blob: size=0", lines[1].text);
  EXPECT_EQ(4u, lines[0].level);
  EXPECT_EQ(4u, lines[1].level);
  EXPECT_TRUE(find_lines(L"gateway_observer::on_local_error", L"").empty()) << "the connection stays";
  EXPECT_EQ((items{"m0", "m1", "m2"}), server.observer.current()[peer.pid()]);
  EXPECT_EQ(items{"server"}, server.observer.current()[own()]) << "a list claiming to be ours";

  for (long i = 0; i < env_number("VORBEL_FAULT_FLAPS", 150); ++i) {
    peer.run("close");
    ASSERT_EQ(connected_to_us(), peer.run("connect")) << "cycle " << i;
    peer.write(hello() + listeners(peer.pid(), 2, "f"));
  }
  peer.run("close");
  EXPECT_TRUE(server.observer.wait_gone(peer.pid())) << testing::PrintToString(server.observer.current());
  EXPECT_TRUE(bus_has_connections(1)) << "only the well-behaved peer's connection is left";
  expect_good_peer_untouched();
}

// Lists a peer sent just before it died travel on the messaging library's
// delivery thread, its disconnect on the gateway's: a burst keeps the
// delivery thread busy past the purge, and what it still delivers must not
// bring the dead peer's listeners back (it did, one run in a few dozen).
TEST_F(hostile_peer_test, lists_still_in_flight_when_a_peer_dies_stay_purged) {
  hostile peer("hostile_burst");
  ASSERT_TRUE(peer.ready());
  ASSERT_EQ(connected_to_us(), peer.run("connect"));
  bytes burst = hello();
  for (int i = 0; i < 60; ++i) burst = std::move(burst) + listeners(peer.pid(), 2000, i % 2 == 0 ? "a" : "b");
  ASSERT_EQ("ok", peer.write(burst));
  const DWORD pid = peer.pid();
  peer.kill();
  EXPECT_TRUE(wait_for_line(L"gateway_observer::on_local_disconnect", L"handle=", patience));
  expect_good_peer_untouched();
  EXPECT_EQ(0u, server.observer.current()[pid].size()) << "listeners came back";
}

// From a peer's exit (its process handle signalled) until its listeners
// are gone from the table our observer keeps.
TEST_F(hostile_peer_test, a_killed_peer_is_purged_and_observers_told_within_100_ms) {
  // Polled every 2 ms: the figure is an upper bound.
  auto purge_ms = [&](host_process& peer) {
    const clock::time_point exited = peer.kill();
    server.observer.wait_gone(peer.pid());
    return std::chrono::duration<double, std::milli>(clock::now() - exited).count();
  };
  std::vector<double> connected, mid_frame;
  for (long round = 0; round < env_number("VORBEL_FAULT_KILL_ROUNDS", 5); ++round) {
    auto peer = start_host("host_a", "victim", host_config({pipe}));
    ASSERT_TRUE(peer->ready());
    for (const char* id : {"v0", "v1", "v2"}) peer->send(std::string("register alerts ") + id);
    ASSERT_TRUE(server.observer.wait_has(peer->pid(), "v2"));
    connected.push_back(purge_ms(*peer));

    hostile cut("hostile_mid_frame");
    ASSERT_EQ(connected_to_us(), cut.run("connect"));
    // 100 of a frame's 1,000 bytes are in; the server waits for the rest.
    ASSERT_EQ("ok", cut.write(hello()));
    ASSERT_TRUE(bus_has_connections(2));
    ASSERT_EQ("ok", cut.write(listeners(cut.pid(), 3, "k") + header(1000, 2) + bytes(100)));
    ASSERT_TRUE(server.observer.wait_has(cut.pid(), "k2"));
    mid_frame.push_back(purge_ms(cut));
  }
  for (auto* ms : {&connected, &mid_frame}) {
    std::sort(ms->begin(), ms->end());
    std::printf("peer killed %s: exit -> listeners purged, median %.1f ms, max %.1f ms (n=%zu)\n",
                ms == &connected ? "while connected" : "half-way through a frame", (*ms)[ms->size() / 2],
                ms->back(), ms->size());
    EXPECT_LT(ms->back(), 100.0);
  }
  expect_good_peer_untouched();
}

}  // namespace
