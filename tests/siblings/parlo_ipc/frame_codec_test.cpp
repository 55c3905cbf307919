// The pipe protocol's frames refuse hostile input: a bad header before any
// payload is kept, a broken payload with nothing half decoded.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frame_codec.h"

namespace {

using namespace parlo::ipc::frame;
using bytes = std::vector<unsigned char>;

// Writes the length as 4 little-endian bytes, then the type byte. For example, raw_frame(3, 9) is
// 03 00 00 00 09, and any length bits above 32 are dropped.
bytes raw_frame(std::uint64_t length, unsigned char type) {
  bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(length >> (8 * i)));
  out.push_back(type);
  return out;
}

TEST(frame_codec, the_reader_refuses_a_bad_header_before_keeping_any_payload) {
  const struct {
    const char* what;
    bytes stream;
    status expected;
    // A bad length stops the reader after 4 bytes, while a bad type is found only once its fifth
    // byte has been read.
    std::size_t consumed;  // no type byte is waited for after a bad length
  } cases[] = {
      {"over the maximum", raw_frame(max_frame_length + 1, 2), status::oversized, 4},
      {"largest 32-bit length", raw_frame(0xFFFFFFFFu, 2), status::oversized, 4},
      {"zero length", raw_frame(0, 2), status::empty_frame, 4},
      {"unknown type", raw_frame(3, 9), status::unknown_type, 5},
      {"type zero", raw_frame(1, 0), status::unknown_type, 5},
  };
  for (const auto& c : cases) {
    bytes stream = c.stream;
    // Sixteen filler bytes after the header. The consumed counts prove the reader kept none of
    // them as payload.
    stream.resize(stream.size() + 16, 0xAA);  // must stay unread
    frame_reader reader;
    EXPECT_EQ(reader.feed(stream.data(), stream.size()), c.consumed) << c.what;
    EXPECT_EQ(reader.state(), c.expected) << c.what;
    // Even after next(), a reader in a failed state accepts no further input.
    reader.next();
    EXPECT_EQ(reader.feed(stream.data(), stream.size()), 0u) << "a failed reader takes no more";
  }
}

TEST(frame_codec, a_broken_payload_leaves_nothing_half_decoded) {
  // hello: version, bus name length and bytes, channel count, each channel's
  // length and bytes; message: channel name length and bytes, wire bytes.
  const struct {
    const char* what;
    frame_type type;
    bytes payload;
    // Multi-byte payload fields are 16-bit little-endian: the bytes 0x01, 0x10 read as 0x1001,
    // which is 4097 channels, one over the limit.
    status expected;
  } cases[] = {
      {"half a version", frame_type::hello, {1}, status::truncated},
      {"other version", frame_type::hello, {2, 0, 3, 0, 'b', 'u', 's', 0, 0}, status::bad_version},
      {"empty bus name", frame_type::hello, {1, 0, 0, 0, 0, 0}, status::bad_name},
      {"zero byte in a channel", frame_type::hello, {1, 0, 1, 0, 'b', 1, 0, 2, 0, 'a', 0},
       status::bad_name},
      {"count past the end", frame_type::hello, {1, 0, 1, 0, 'b', 255, 0, 1, 0, 'c'},
       status::truncated},
      {"4097 channels", frame_type::hello, {1, 0, 1, 0, 'b', 0x01, 0x10}, status::too_many_channels},
      {"trailing byte", frame_type::hello, {1, 0, 1, 0, 'b', 0, 0, 0}, status::trailing_bytes},
      {"empty", frame_type::message, {}, status::truncated},
      {"name cut short", frame_type::message, {5, 0, 'a', 'l'}, status::truncated},
      {"no wire bytes", frame_type::message, {5, 0, 'a', 'l', 'p', 'h', 'a'}, status::empty_message},
      {"empty name", frame_type::message, {0, 0, 1}, status::bad_name},
  };
  for (const auto& c : cases) {
    // bus_name starts as "stale" so the test can tell that a failed decode_hello clears it. A
    // failed decode_message must leave wire null.
    hello greeting;
    greeting.bus_name = "stale";
    message_view message;
    EXPECT_EQ(c.type == frame_type::hello
                  ? decode_hello(c.payload.data(), c.payload.size(), greeting)
                  : decode_message(c.payload.data(), c.payload.size(), message),
              c.expected)
        << c.what;
    // Hello cases must leave bus_name emptied; message cases never touch greeting, so it keeps
    // "stale".
    EXPECT_TRUE(greeting.bus_name.empty() == (c.type == frame_type::hello)) << c.what;
    EXPECT_EQ(message.wire, nullptr) << c.what;
  }
}

}  // namespace
