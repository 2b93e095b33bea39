// CRC-32 (reflected, polynomial 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF) checked against published check values and against a
// bit-at-a-time version written here from those parameters alone.
#include "crc32_calc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "toolbox_test_support.h"

namespace {

// One bit per step, no table: the definition of the reflected CRC.
uint32_t reference_crc32(const std::vector<uint8_t>& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t byte : data) {
    crc ^= byte;
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only when a 1 is shifted out.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A deterministic, irregular pattern (a small linear congruential sequence).
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  // The same seed gives the same bytes on every run, so a failure can be repeated.
  std::vector<uint8_t> data(size);
  for (uint8_t& b : data) {
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16-23 because the low bits of such a sequence repeat after short periods.
    b = uint8_t(seed >> 16);
  }
  return data;
}

}  // namespace

TEST(ToolboxCrc32, PublishedCheckValues) {
  struct Row {
    const char* label;
    std::string text;
    uint32_t crc;
  };
  const Row rows[] = {
      {"the standard check text", "123456789", 0xCBF43926u},
      {"empty", "", 0x00000000u},
      {"one letter", "a", 0xE8B7BE43u},
      {"the pangram", "The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(crc32_calc_buffer(0, row.text.data(), row.text.size()), row.crc);
    // Checking the reference against known values first is what lets the later tests use it as
    // their expected result.
    EXPECT_EQ(reference_crc32(bytes_of(row.text)), row.crc) << "the reference itself";
  }
}

TEST(ToolboxCrc32, AgreesWithTheBitwiseDefinition) {
  struct Row {
    const char* label;
    std::vector<uint8_t> data;
  };
  std::vector<Row> rows = {
      {"one zero byte", {0x00}},
      {"one 0xFF byte", {0xFF}},
      {"all ones, 64 bytes", std::vector<uint8_t>(64, 0xFF)},
      {"zeros, 1024 bytes", std::vector<uint8_t>(1024, 0x00)},
      {"irregular, 1021 bytes", pattern(1021, 1)},
      {"irregular, 4096 bytes", pattern(4096, 7)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(crc32_calc_buffer(0, row.data.data(), row.data.size()), reference_crc32(row.data));
  }
  // From crc 0 the register starts as all ones, so the first lookup uses index 15 minus the low
  // nibble: byte 0x00 reads entry 15, 0x0F reads entry 0. The 256 values together reach every
  // table entry.
  for (int v = 0; v < 256; ++v) {
    const std::vector<uint8_t> one = {uint8_t(v)};
    EXPECT_EQ(crc32_calc_buffer(0, one.data(), 1), reference_crc32(one)) << "byte " << v;
  }
}

TEST(ToolboxCrc32, APreviousResultContinuesOverMoreData) {
  const std::vector<uint8_t> data = pattern(300, 3);
  const uint32_t whole = reference_crc32(data);
  // Both ends are included: split 0 has an empty first piece and split 300 an empty second one, so
  // a zero-size call must also pass the running CRC through.
  for (size_t split = 0; split <= data.size(); ++split) {
    const uint32_t first = crc32_calc_buffer(0, data.data(), split);
    ASSERT_EQ(crc32_calc_buffer(first, data.data() + split, data.size() - split), whole) << "split at " << split;
  }
  // Byte by byte.
  uint32_t crc = 0;
  // Each result goes back in as the next start value, so an error in the inversion on entry or
  // exit would build up over 300 calls.
  for (uint8_t b : data) crc = crc32_calc_buffer(crc, &b, 1);
  EXPECT_EQ(crc, whole);
}

TEST(ToolboxCrc32, ZeroSizeReturnsTheCrcUnchanged) {
  const uint8_t byte = 0x42;
  // Includes 0 and 0xFFFFFFFF, whose inverted register values are all ones and all zeros.
  for (uint32_t crc : {0u, 1u, 0xCBF43926u, 0xFFFFFFFFu, 0x80000000u}) {
    EXPECT_EQ(crc32_calc_buffer(crc, &byte, 0), crc);
    // A null buffer is accepted here because no byte is read.
    EXPECT_EQ(crc32_calc_buffer(crc, nullptr, 0), crc);
  }
}

TEST(ToolboxCrc32, MissingBufferWithBytesToReadIsAFatalCheck) {
  EXPECT_FATAL_CHECK(crc32_calc_buffer(0, nullptr, 1));
}
