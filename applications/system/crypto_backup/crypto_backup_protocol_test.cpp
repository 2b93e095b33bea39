/*
 * Drives the record and range checks through tables whose entries sit on both sides of each limit,
 * then checks the command names and the blank record. The functions under test are pure, so the
 * cases need no set-up and no order. The record check is also tested for what it writes: the
 * copied bytes, the zeroed rest and nothing outside the record.
 */
#include "crypto_backup_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Builds a record of `total` bytes. The 0xA7 filler is not zero, so copied data can be told from
// the zeroed tail.
std::vector<uint8_t> record(uint32_t cmd, uint32_t address, uint32_t data_size, size_t total) {
  std::vector<uint8_t> r(total, 0xA7);
  auto put = [&](size_t at, uint32_t v) {
    // Little-endian, cut off at `total`: 513 becomes 01 02 00 00, and an 11-byte record lacks the
    // last byte of data_size.
    for (int i = 0; i < 4 && at + i < total; ++i) r[at + i] = uint8_t(v >> (8 * i));
  };
  put(0, cmd);
  put(4, address);
  put(8, data_size);
  return r;
}

TEST(CryptoBackupProtocol, ChecksEveryRecordAgainstWhatArrived) {
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    CryptoBackupEventCheck expected;
  } cases[] = {
      {"whole record, full data", record(1, 0, 512, 524), CryptoBackupEventCheckOk},
      {"header only, no data", record(0, 0, 0, 12), CryptoBackupEventCheckOk},
      {"short record with its data", record(1, 0x100, 20, 32), CryptoBackupEventCheckOk},
      {"empty", {}, CryptoBackupEventCheckTooShort},
      {"eleven bytes", record(4, 0, 0, 11), CryptoBackupEventCheckTooShort},
      {"one byte past the record", record(0, 0, 0, 525), CryptoBackupEventCheckTooLong},
      {"a whole frame", record(0, 0, 0, 1019), CryptoBackupEventCheckTooLong},
      {"data size 513", record(1, 0, 513, 524), CryptoBackupEventCheckDataAboveField},
      {"data size 2^32-1", record(1, 0, 0xFFFFFFFFu, 524), CryptoBackupEventCheckDataAboveField},
      {"data size past the bytes received", record(1, 0, 21, 32), CryptoBackupEventCheckDataNotReceived},
      {"data size with only the header", record(1, 0, 1, 12), CryptoBackupEventCheckDataNotReceived},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The record under test lies between two others whose 0x5A bytes must survive, which catches a
    // copy that runs over either end.
    CryptoBackupEvent guard[3];
    memset(guard, 0x5A, sizeof guard);
    EXPECT_EQ(crypto_backup_event_check(c.bytes.data(), c.bytes.size(), &guard[1]), c.expected);
    const auto* g0 = reinterpret_cast<const uint8_t*>(&guard[0]);
    const auto* g2 = reinterpret_cast<const uint8_t*>(&guard[2]);
    for (size_t i = 0; i < sizeof(CryptoBackupEvent); ++i) {
      ASSERT_EQ(g0[i], 0x5A);
      ASSERT_EQ(g2[i], 0x5A);
    }
    // What arrived is kept, the rest is zero.
    const auto* e = reinterpret_cast<const uint8_t*>(&guard[1]);
    // Holds for refused records as well: of 1019 bytes the first 524 are kept, of 11 all 11.
    size_t kept = std::min(c.bytes.size(), sizeof(CryptoBackupEvent));
    for (size_t i = 0; i < sizeof(CryptoBackupEvent); ++i) ASSERT_EQ(e[i], i < kept ? c.bytes[i] : 0) << "byte " << i;
    EXPECT_STRNE(crypto_backup_event_check_name(c.expected), "?");
  }
}

TEST(CryptoBackupProtocol, WritesStayWithinTheKeyArea) {
  struct Case {
    uint32_t address, size;
    bool inside;
  } cases[] = {
      {0, 1, true},           {0, 512, true},          {0x4E00, 512, true},       {0x4FFF, 1, true},
      {0x4FFF, 2, false},     {0x5000, 1, false},      {0, 0, false},             {0x4F00, 0x101, false},
      {0xFFFFFF00u, 0x100, false}, {0x100, 0xFFFFFFFFu, false}, {0xFFFFFFFFu, 1, false},
  };
  // 0x4F00 + 0x101 ends one byte past the area. 0xFFFFFF00 + 0x100 would wrap to 0 in 32 bits and
  // seem to fit, as would 0x100 + 0xFFFFFFFF, which wraps to 0xFF.
  for (const Case& c : cases) {
    EXPECT_EQ(crypto_backup_range_in_area(c.address, c.size), c.inside) << std::hex << c.address << " +" << c.size;
  }
}

TEST(CryptoBackupProtocol, NamesEveryCommandAndTheRestAsUnknown) {
  EXPECT_STREQ(crypto_backup_cmd_name(CryptoBackupCmdRead), "Read");
  EXPECT_STREQ(crypto_backup_cmd_name(CryptoBackupCmdUserDataWipe), "UserDataWipe");
  EXPECT_STREQ(crypto_backup_cmd_name(CryptoBackupCmdError), "Error");
  // Max is a value of the enum but not a command, so it has no name of its own.
  EXPECT_STREQ(crypto_backup_cmd_name(CryptoBackupCmdMax), "Unknown");
  CryptoBackupEvent e;
  // Filled with 0xEE first, so the zeros checked below must come from the init call.
  memset(&e, 0xEE, sizeof e);
  crypto_backup_event_init(&e, CryptoBackupCmdNack);
  EXPECT_EQ(e.cmd, uint32_t(CryptoBackupCmdNack));
  EXPECT_EQ(e.address, 0u);
  EXPECT_EQ(e.data_size, 0u);
  for (uint8_t b : e.data) ASSERT_EQ(b, 0);
}

}  // namespace
