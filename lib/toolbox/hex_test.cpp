// Hexadecimal conversion: every byte value as a digit, pairs, and strings
// decoded into buffers with guard bytes behind them.
#include "hex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "toolbox_test_support.h"

using toolbox_test::exact_copy;

namespace {
// Outside the nibble range 0-15, so a refused character that still stored a digit would show.
constexpr uint8_t kUntouched = 0xA5;
// Fills buffers before decoding; a byte that no longer holds it was written.
constexpr uint8_t kGuard = 0xEE;
constexpr size_t kGuardBytes = 8;

// The digit's value by position in the alphabet of digits, or -1.
int reference_nibble(int c) {
  static const std::string digits = "0123456789abcdef";
  // Lowercasing folds both cases onto one alphabet, so position 10 stands for 'a' and 'A' alike.
  // The NUL character is not found, because a std::string search does not cover the terminator.
  size_t pos = digits.find(char(std::tolower(c)));
  return pos == std::string::npos ? -1 : int(pos);
}
}  // namespace

TEST(ToolboxHex, EveryCharacterIsADigitOrRefused) {
  // Where char is signed, values from 128 up become negative in the cast, and the range
  // comparisons have to refuse those too.
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE("character " + std::to_string(c));
    uint8_t nibble = kUntouched;
    const int expected = reference_nibble(c);
    EXPECT_EQ(hex_char_to_hex_nibble(char(c), &nibble), expected >= 0);
    EXPECT_EQ(nibble, expected >= 0 ? uint8_t(expected) : kUntouched);
  }
}

TEST(ToolboxHex, PairsGiveHighNibbleTimesSixteenPlusLow) {
  struct Row {
    const char* label;
    char hi;
    char low;
    bool ok;
    uint8_t value;
  };
  const Row rows[] = {
      {"zero", '0', '0', true, 0x00},
      {"mixed case", 'f', 'F', true, 0xFF},
      {"order of the nibbles", 'A', '5', true, 0xA5},
      {"order of the nibbles reversed", '5', 'a', true, 0x5A},
      {"invalid high", 'g', '0', false, 0},
      {"invalid low", '0', 'G', false, 0},
      {"space", ' ', '1', false, 0},
      {"terminator as low", '1', '\0', false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A start value that shows whether a refused pair left the output alone; for such rows the
    // `value` column is not used.
    uint8_t value = 0x3C;
    EXPECT_EQ(hex_char_to_uint8(row.hi, row.low, &value), row.ok);
    EXPECT_EQ(value, row.ok ? row.value : uint8_t(0x3C));
  }
}

TEST(ToolboxHex, StringsDecodeUpToTheFirstInvalidPairOrTheRoom) {
  struct Row {
    const char* label;
    std::string text;
    size_t bytes_count;
    bool ok;
    // For a failing row these are the bytes decoded before the bad pair: "0a1xFF" keeps 0x0A,
    // stops at "1x" and never reaches "FF".
    std::vector<uint8_t> bytes;  // what was written
  };
  const std::vector<Row> rows = {
      {"two bytes with room for two", "0aFF", 2, true, {0x0A, 0xFF}},
      {"invalid second digit", "0g", 4, false, {}},
      {"odd length drops the last character", "abc", 4, true, {0xAB}},
      {"empty string", "", 4, false, {}},
      {"a single character", "a", 4, false, {}},
      {"no room", "0aFF", 0, false, {}},
      {"more text than room", "0aFFcc", 2, true, {0x0A, 0xFF}},
      {"invalid pair after a good one", "0a1xFF", 4, false, {0x0A}},
      {"invalid first digit", "x0", 4, false, {}},
      {"four bytes, both cases", "DEADbeef", 4, true, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"space inside", "0a FF", 4, false, {0x0A}},
      {"room for exactly the text", "0102030405060708", 8, true, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto text = exact_copy(row.text);
    // The guard bytes also keep the buffer non-empty when bytes_count is 0, so that row passes a
    // real pointer and tests the lack of room, not the null check.
    std::vector<uint8_t> buffer(row.bytes_count + kGuardBytes, kGuard);
    // Starts non-zero to show that the count is reset even when nothing is decoded.
    size_t written = 12345;
    EXPECT_EQ(hex_string_to_bytes(text.get(), buffer.data(), row.bytes_count, &written), row.ok);
    EXPECT_EQ(written, row.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + row.bytes.size()), row.bytes);
    // Starts right after the decoded bytes, so it covers unused room as well as the guard. For
    // "0a1xFF" with room for 4, the buffer has 12 bytes and bytes 1-11 must be unchanged.
    for (size_t i = row.bytes.size(); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kGuard) << "byte " << i;

    // Without the count: the same result and bytes.
    std::vector<uint8_t> again(row.bytes_count + kGuardBytes, kGuard);
    EXPECT_EQ(hex_string_to_bytes(text.get(), again.data(), row.bytes_count, nullptr), row.ok);
    // Compares whole buffers, guard bytes included, so a stray write in the second call would show
    // as well.
    EXPECT_EQ(again, buffer);
  }
}

TEST(ToolboxHex, EveryByteValueSurvivesARoundTripInBothCases) {
  for (const char* format : {"%02x", "%02X"}) {
    SCOPED_TRACE(format);
    std::string text;
    std::vector<uint8_t> expected;
    for (int v = 0; v < 256; ++v) {
      // Two digits and the terminator that snprintf adds.
      char pair[3];
      std::snprintf(pair, sizeof pair, format, v);
      text += pair;
      expected.push_back(uint8_t(v));
    }
    auto copy = exact_copy(text);
    std::vector<uint8_t> bytes(256 + kGuardBytes, kGuard);
    size_t written = 0;
    // The text has 512 characters, exactly 256 pairs, so decoding ends with the room and the text
    // used up together.
    EXPECT_TRUE(hex_string_to_bytes(copy.get(), bytes.data(), 256, &written));
    EXPECT_EQ(written, 256u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 256), expected);
    for (size_t i = 256; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], kGuard);
  }
}

TEST(ToolboxHex, MissingOutputOrInputIsAFatalCheck) {
  uint8_t byte = 0;
  // Each call passes just one null pointer that is checked, so the failure can be tied to that
  // argument. The null count in the string calls is allowed.
  EXPECT_FATAL_CHECK(hex_char_to_hex_nibble('0', nullptr));
  EXPECT_FATAL_CHECK(hex_char_to_uint8('0', '0', nullptr));
  EXPECT_FATAL_CHECK(hex_string_to_bytes(nullptr, &byte, 1, nullptr));
  EXPECT_FATAL_CHECK(hex_string_to_bytes("00", nullptr, 1, nullptr));
  // Checked even when nothing would be decoded.
  EXPECT_FATAL_CHECK(hex_string_to_bytes("", nullptr, 0, nullptr));
}
