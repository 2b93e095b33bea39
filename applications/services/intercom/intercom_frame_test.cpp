// The host link frame: checksum, validity rule, construction, names, dump.
#include "intercom_frame.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "core_fixture.h"

using velkor::testing::CoreTest;

namespace {

// The checksum written independently of the firmware's loop: each step is a
// carry-less multiplication of a = b ^ (c >> 8) by x^2 + x + 1, done bit by
// bit, plus the previous low byte moved up.
uint16_t reference_checksum(const uint8_t* bytes, size_t count) {
  uint32_t c = 0;
  for (size_t i = 0; i < count; ++i) {
    uint32_t a = (bytes[i] ^ (c >> 8)) & 0xFFu;
    uint32_t product = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (a & (1u << bit)) product ^= 0x7u << bit;
    c = (product ^ (c << 8)) & 0xFFFFu;
  }
  return uint16_t(c);
}

IntercomFrame frame_from_bytes(const std::vector<uint8_t>& bytes) {
  IntercomFrame frame;
  std::memset(&frame, 0, sizeof frame);
  std::memcpy(&frame, bytes.data(), bytes.size());
  return frame;
}

uint8_t* raw(IntercomFrame& frame) { return reinterpret_cast<uint8_t*>(&frame); }

// A frame on channel 4 with `size` pseudo-random payload bytes and the
// correct check; every payload byte, meaningful or not, is set.
IntercomFrame valid_frame(uint16_t size) {
  IntercomFrame frame;
  uint32_t x = 12345;
  for (uint8_t& b : frame.data) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  frame.channel_id = IntercomChannelIdCli;
  frame.data_size = size;
  frame.check = reference_checksum(raw(frame), 3u + size);
  return frame;
}

}  // namespace

TEST(IntercomFrame, IsExactlyOneWireFrameWithFieldsAtTheirOffsets) {
  EXPECT_EQ(sizeof(IntercomFrame), 1024u);
  EXPECT_EQ(offsetof(IntercomFrame, channel_id), 0u);
  EXPECT_EQ(offsetof(IntercomFrame, data_size), 1u);
  EXPECT_EQ(offsetof(IntercomFrame, data), 3u);
  EXPECT_EQ(offsetof(IntercomFrame, check), 1022u);
  IntercomFrame frame = frame_from_bytes({0x0B, 0x02, 0x01, 0xAA});
  raw(frame)[1022] = 0x34;
  raw(frame)[1023] = 0x12;
  EXPECT_EQ(frame.data_size, 0x0102);  // little-endian
  EXPECT_EQ(frame.check, 0x1234);
}

TEST(IntercomFrame, ChecksumMatchesTheWorkedValuesAndAnIndependentVersion) {
  struct Row {
    const char* label;
    std::vector<uint8_t> covered;
    uint16_t expected;
  };
  const Row rows[] = {
      {"abc on channel 4", {0x04, 0x03, 0x00, 'a', 'b', 'c'}, 0x8461},
      {"heartbeat meta frame", {0x0B, 0x02, 0x00, 0x01, 0x00}, 0x2EE5},
      {"empty frame on channel 0", {0x00, 0x00, 0x00}, 0x0000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    IntercomFrame frame = frame_from_bytes(row.covered);
    EXPECT_EQ(intercom_frame_get_checksum(&frame), row.expected);
    EXPECT_EQ(reference_checksum(row.covered.data(), row.covered.size()), row.expected);
  }
  for (uint16_t size : {0, 1, 2, 31, 32, 500, 1018, 1019}) {
    SCOPED_TRACE(size);
    IntercomFrame frame = valid_frame(size);
    EXPECT_EQ(intercom_frame_get_checksum(&frame), reference_checksum(raw(frame), 3u + size));
  }
}

TEST(IntercomFrame, ChecksumCoversHeaderAndMeaningfulPayloadOnly) {
  IntercomFrame frame = valid_frame(100);
  uint16_t before = intercom_frame_get_checksum(&frame);
  frame.data[100] ^= 0xFF;
  frame.data[1018] ^= 0xFF;
  frame.check ^= 0xFFFF;
  EXPECT_EQ(intercom_frame_get_checksum(&frame), before);
}

TEST(IntercomFrame, ChecksumOfAnOversizedFrameStaysInsideTheFrame) {
  // Sizes the validity rule refuses: the sum stops at the end of the payload
  // (AddressSanitizer would report a read past the frame).
  for (uint16_t size : {1020, 1021, 65535}) {
    SCOPED_TRACE(size);
    auto frame = std::make_unique<IntercomFrame>(valid_frame(0));
    frame->data_size = size;
    EXPECT_EQ(intercom_frame_get_checksum(frame.get()), reference_checksum(raw(*frame), 1022));
  }
}

TEST(IntercomFrame, BuildTakesAtMostOneFrameOfPayload) {
  struct Row {
    size_t given;
    size_t taken;
  };
  const Row rows[] = {{0, 0}, {1, 1}, {1019, 1019}, {1020, 1019}, {5000, 1019}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    // An exactly sized source, so that a read past it is caught.
    std::vector<uint8_t> source(row.given);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7 + 1);
    IntercomFrame frame;
    std::memset(&frame, 0xA5, sizeof frame);
    size_t taken = intercom_build_frame(&frame, IntercomChannelIdMatter, source.empty() ? nullptr : source.data(),
                                        source.size());
    EXPECT_EQ(taken, row.taken);
    EXPECT_EQ(frame.channel_id, IntercomChannelIdMatter);
    EXPECT_EQ(frame.data_size, row.taken);
    if (row.taken > 0) {
      EXPECT_EQ(std::memcmp(frame.data, source.data(), row.taken), 0);
    }
    for (size_t i = row.taken; i < INTERCOM_FRAME_DATA_SIZE; ++i) ASSERT_EQ(frame.data[i], 0xA5) << "payload byte " << i;
    EXPECT_EQ(frame.check, reference_checksum(raw(frame), 3 + row.taken));
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
  }
}

TEST(IntercomFrame, BuildOfAMetaFrameGivesTheHeartbeatCheck) {
  const uint8_t heartbeat[2] = {1, 0};
  IntercomFrame frame;
  EXPECT_EQ(intercom_build_frame(&frame, IntercomChannelIdMax, heartbeat, sizeof heartbeat), 2u);
  EXPECT_EQ(frame.channel_id, 11);
  EXPECT_EQ(frame.check, 0x2EE5);
}

TEST(IntercomFrame, ValidityFollowsSizeLimitAndCheck) {
  struct Row {
    const char* label;
    uint16_t size;
    bool fix_check;  // store the checksum the frame computes to
    bool valid;
  };
  const Row rows[] = {
      {"full payload, right check", 1019, true, true},
      {"full payload, wrong check", 1019, false, false},
      {"1020, check as computed", 1020, true, false},
      {"1021, check as computed", 1021, true, false},
      {"65535, check as computed", 65535, true, false},
      {"1020, other check", 1020, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    IntercomFrame frame = valid_frame(0);
    frame.data_size = row.size;
    frame.check = intercom_frame_get_checksum(&frame);
    if (!row.fix_check) frame.check ^= 0x0101;
    EXPECT_EQ(intercom_frame_is_valid(&frame), row.valid);
  }
}

TEST(IntercomFrame, ChangesOutsideTheMeaningfulBytesKeepAFrameValid) {
  struct Row {
    const char* label;
    size_t offset;  // in the wire bytes
    uint8_t flip;
    bool valid;
  };
  // The frame carries 100 payload bytes: wire bytes 3 .. 102.
  const Row rows[] = {
      {"first byte after data_size", 103, 0x01, true},
      {"last payload byte", 1021, 0xFF, true},
      {"channel byte", 0, 0x01, false},
      {"size low byte", 1, 0x01, false},
      {"first meaningful payload byte", 3, 0x80, false},
      {"last meaningful payload byte", 102, 0x01, false},
      {"check low byte", 1022, 0x01, false},
      {"check high byte", 1023, 0x80, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    IntercomFrame frame = valid_frame(100);
    ASSERT_TRUE(intercom_frame_is_valid(&frame));
    raw(frame)[row.offset] ^= row.flip;
    EXPECT_EQ(intercom_frame_is_valid(&frame), row.valid);
  }
}

TEST(IntercomFrame, AnyChangeOfOneCoveredByteInvalidatesTheFrame) {
  // One step of the sum is a bijection of its 16-bit state for a fixed byte,
  // and a bijection of the byte for a fixed state, so a single changed byte
  // always changes the result.
  for (size_t offset = 0; offset < 3 + 100; ++offset) {
    if (offset == 1 || offset == 2) continue;  // a size change may also move the end of the sum
    for (uint8_t flip : {0x01, 0x10, 0xFF}) {
      IntercomFrame frame = valid_frame(100);
      raw(frame)[offset] ^= flip;
      ASSERT_FALSE(intercom_frame_is_valid(&frame)) << "offset " << offset << " flip " << int(flip);
    }
  }
}

TEST(IntercomFrame, ZeroBufferIsAValidEmptyFrameOnChannelZero) {
  std::vector<uint8_t> zeros(INTERCOM_FRAME_SIZE, 0);
  IntercomFrame frame;
  std::memcpy(&frame, zeros.data(), zeros.size());
  EXPECT_TRUE(intercom_frame_is_valid(&frame));
  EXPECT_EQ(frame.channel_id, IntercomChannelIdInput);
  EXPECT_EQ(frame.data_size, 0);
}

TEST(IntercomFrame, ChannelNamesByIdentifier) {
  const char* const expected[] = {"Input", "Wifi", "WifiData", "StatusLights", "Cli", "Ble",
                                  "CryptoBackup", "TlsCrypto", "Matter", "SlInfo", "Debug"};
  static_assert(sizeof expected / sizeof expected[0] == IntercomChannelIdMax);
  for (int id = 0; id < IntercomChannelIdMax; ++id) {
    SCOPED_TRACE(id);
    EXPECT_STREQ(intercom_channel_get_name(IntercomChannelId(id)), expected[id]);
    EXPECT_STREQ(intercom_channel_names[id], expected[id]);
  }
}

TEST(IntercomFrame, NameOfTheMetaChannelIsAFatalCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int id : {11, 200}) {
    SCOPED_TRACE(id);
    EXPECT_EXIT(
        {
          board_log_uart_set_fd(2);
          intercom_channel_get_name(IntercomChannelId(id));
        },
        ::testing::ExitedWithCode(1), "omek_check failed");
  }
}

// ---------------------------------------------------------------------------
// Dump, on a booted runtime (the text is built on the firmware heap).

namespace {

// The dump's layout written out independently: 32 bytes per line, every
// payload byte.
std::string expected_dump(const IntercomFrame& frame) {
  char line[64];
  std::snprintf(line, sizeof line, "chan : %u\r\nsize : %u\r\ndata : \r\n", unsigned(frame.channel_id),
                unsigned(frame.data_size));
  std::string text = line;
  for (size_t row = 0; row * 32 < INTERCOM_FRAME_DATA_SIZE; ++row) {
    if (row > 0) text += "\r\n";
    for (size_t i = row * 32; i < row * 32 + 32 && i < INTERCOM_FRAME_DATA_SIZE; ++i) {
      std::snprintf(line, sizeof line, "%02X ", unsigned(frame.data[i]));
      text += line;
    }
  }
  std::snprintf(line, sizeof line, "\r\ncheck: 0x%04X\r\n", unsigned(frame.check));
  return text + line;
}

}  // namespace

using IntercomFrameDumpTest = CoreTest;

TEST_F(IntercomFrameDumpTest, DumpShowsHeaderEveryPayloadByteAndCheck) {
  IntercomFrame frame;
  std::memset(&frame, 0, sizeof frame);
  intercom_build_frame(&frame, IntercomChannelIdCli, "abc", 3);
  frame.data[1018] = 0xEE;  // not meaningful, still dumped
  run_in_thread("Dumper", [&] { intercom_dump_frame(&frame); });

  const std::string head = "chan : 4\r\nsize : 3\r\ndata : \r\n61 62 63 00 ";
  ASSERT_GE(log_.size(), head.size());
  EXPECT_EQ(log_.substr(0, head.size()), head);
  const std::string tail = "00 EE \r\ncheck: 0x8461\r\n";
  ASSERT_GE(log_.size(), tail.size());
  EXPECT_EQ(log_.substr(log_.size() - tail.size()), tail);
  // 1019 bytes make 31 full lines of 32 and a last one of 27.
  size_t breaks = 0;
  for (size_t at = log_.find("\r\n"); at != std::string::npos; at = log_.find("\r\n", at + 2)) ++breaks;
  EXPECT_EQ(breaks, 3u + 31u + 2u);
  EXPECT_EQ(log_, expected_dump(frame));
}

TEST_F(IntercomFrameDumpTest, DumpOfACorruptHeaderShowsTheRawFields) {
  IntercomFrame frame = valid_frame(0);
  frame.channel_id = 0xFF;
  frame.data_size = 0xFFFF;
  frame.check = 0xBEEF;
  run_in_thread("Dumper", [&] { intercom_dump_frame(&frame); });
  const std::string head = "chan : 255\r\nsize : 65535\r\ndata : \r\n";
  EXPECT_EQ(log_.substr(0, head.size()), head);
  EXPECT_EQ(log_, expected_dump(frame));
}
