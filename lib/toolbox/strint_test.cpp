// Integer parsing: the rows follow the parser's rules one by one (white
// space, sign, prefix, digits, range); the generated tests walk every base
// and the edges of each type's range.
#include "strint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "toolbox_test_support.h"

using toolbox_test::exact_copy;

namespace {

// One parse and its expected outcome. A 64-bit `value` can hold both the largest uint32_t and the
// negative int32_t results; on error rows `value` and `end` are placeholders that are not
// compared.
struct StrintRow {
  const char* label;
  std::string text;
  uint8_t base;
  StrintParseError error;
  int64_t value;  // on success
  size_t end;     // on success: offset of the first byte after the number
};

// The output type is the only difference between the parsers' signatures, so one set of helpers
// serves the three of them.
template <typename T>
using StrintFunction = StrintParseError (*)(const char*, char**, T*, uint8_t);

// Parses `text` from an exact-size heap copy with and without the optional
// outputs, and checks the outputs are written on success only.
template <typename T>
void expect_parse(StrintFunction<T> parse, const std::string& text, uint8_t base, StrintParseError error,
                  int64_t value, size_t end_offset) {
  // The copy has no spare bytes after the terminating NUL, so a parser that read on would leave
  // the allocation.
  auto copy = exact_copy(text);
  // Cut to 0x5A5A for uint16_t and positive for int32_t. No error may change it, which shows that
  // a partly parsed number is not stored.
  const T sentinel = static_cast<T>(0x5A5A5A5Au);
  T out = sentinel;
  char guard = 0;
  // A valid address outside the copied text, so an `end` left untouched cannot be mistaken for a
  // position in the text.
  char* end = &guard;
  // A fatal assertion, because the expected outputs below depend on the error being the right one.
  ASSERT_EQ(parse(copy.get(), &end, &out, base), error);
  if (error == StrintParseNoError) {
    // Guards the table itself: 65536 in a uint16_t row would turn into 0 and then be compared as
    // if 0 had been meant.
    ASSERT_EQ(int64_t(T(value)), value) << "row value outside the type";
    EXPECT_EQ(out, T(value));
    EXPECT_EQ(end - copy.get(), ptrdiff_t(end_offset));
  } else {
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(end, &guard);
  }
  // The two outputs are optional independently of each other, so the remaining combinations of
  // null pointers must report the same result.
  EXPECT_EQ(parse(copy.get(), nullptr, nullptr, base), error);
  EXPECT_EQ(parse(copy.get(), &end, nullptr, base), error);
  EXPECT_EQ(parse(copy.get(), nullptr, &out, base), error);
}

template <typename T>
void run_rows(StrintFunction<T> parse, const std::vector<StrintRow>& rows) {
  for (const StrintRow& row : rows) {
    SCOPED_TRACE(row.label);
    expect_parse(parse, row.text, row.base, row.error, row.value, row.end);
  }
}

constexpr StrintParseError kOk = StrintParseNoError;
constexpr StrintParseError kSign = StrintParseSignError;
constexpr StrintParseError kAbsent = StrintParseAbsentError;
constexpr StrintParseError kOverflow = StrintParseOverflowError;

// `value` written in `base` (2-36) without prefix.
std::string in_base(uint64_t value, unsigned base, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" : "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string text;
  // The body runs at least once, so 0 becomes "0" and not an empty text.
  do {
    // Remainders come out lowest digit first, so each goes to the front: 10 in base 2 yields 0, 1,
    // 0, 1 and ends as "1010".
    text.insert(text.begin(), digits[value % base]);
    value /= base;
  } while (value != 0);
  return text;
}

}  // namespace

TEST(ToolboxStrint, Uint32FollowsTheParsingRules) {
  // A prefix is consumed even when a base is given: "0b1" at base 16 is 1 with end 3, not 0xb1. In
  // "08" the zero is taken as the octal prefix and 8 is no octal digit, so the number is 0 and
  // ends at offset 1. The byte 14 text is split into two literals because a hex escape would take
  // the following 7 as one of its own digits.
  run_rows<uint32_t>(strint_to_uint32, {
      {"decimal at base 10", "42", 10, kOk, 42, 2},
      {"decimal at base 0", "42", 0, kOk, 42, 2},
      {"every white-space byte is skipped", "\t\n\v\f\r 7", 0, kOk, 7, 7},
      {"byte 8 is not white space", "\b7", 0, kAbsent, 0, 0},
      {"byte 14 is not white space", "\x0e" "7", 0, kAbsent, 0, 0},
      {"plus sign", "+7", 0, kOk, 7, 2},
      {"minus for an unsigned type", "-1", 0, kSign, 0, 0},
      {"minus zero for an unsigned type", "-0", 10, kSign, 0, 0},
      {"two plus signs", "++1", 0, kSign, 0, 0},
      {"plus then minus", "+-1", 0, kSign, 0, 0},
      {"sign alone", "+", 0, kAbsent, 0, 0},
      {"space between sign and digits", "+ 1", 0, kAbsent, 0, 0},
      {"largest value", "4294967295", 10, kOk, 4294967295, 10},
      {"one past the largest value", "4294967296", 10, kOverflow, 0, 0},
      {"far past the largest value", "99999999999999999999999", 0, kOverflow, 0, 0},
      {"leading zeros do not count", "000000000000000000004294967295", 10, kOk, 4294967295, 30},
      {"hexadecimal largest value at base 0", "0xFFFFFFFF", 0, kOk, 4294967295, 10},
      {"hexadecimal one past the largest value", "0x100000000", 0, kOverflow, 0, 0},
      {"upper-case hex prefix, mixed-case digits", "0XfF", 0, kOk, 255, 4},
      {"binary prefix", "0b101", 0, kOk, 5, 5},
      {"upper-case binary prefix", "0B11", 0, kOk, 3, 4},
      {"octal prefix", "017", 0, kOk, 15, 3},
      {"octal ends at digit 8", "0178", 0, kOk, 15, 3},
      {"lone zero", "0", 0, kOk, 0, 1},
      {"lone zero before a space", "0 1", 0, kOk, 0, 1},
      {"lone zero before a digit above the octal range", "08", 0, kOk, 0, 1},
      {"zero and x alone", "0x", 0, kAbsent, 0, 0},
      {"zero and x before a non-digit", "0xg", 0, kAbsent, 0, 0},
      {"zero and b before a non-binary digit", "0b2", 0, kAbsent, 0, 0},
      {"no white space after the prefix", "0x 1", 0, kAbsent, 0, 0},
      {"empty text", "", 0, kAbsent, 0, 0},
      {"only white space", "   ", 0, kAbsent, 0, 0},
      {"letters", "xyz", 0, kAbsent, 0, 0},
      {"trailing letters end the number", "123abc", 10, kOk, 123, 3},
      {"a space ends the number", "1 2", 0, kOk, 1, 1},
      {"a non-ASCII byte ends the number", "12\xc3\xa9", 0, kOk, 12, 2},
      {"base 16 after the binary prefix", "0b1", 16, kOk, 1, 3},
      {"base 16 after the hex prefix", "0x1f", 16, kOk, 31, 4},
      {"base 16 without prefix", "1f", 16, kOk, 31, 2},
      {"base 8 after the hex prefix", "0x17", 8, kOk, 15, 4},
      {"base 10 after a leading zero", "010", 10, kOk, 10, 3},
      {"base 10 with the lone zero", "0", 10, kOk, 0, 1},
      {"base 2 ends at digit 2", "1012", 2, kOk, 5, 3},
      {"base 36 lower case", "zz", 36, kOk, 35 * 36 + 35, 2},
      {"base 36 upper case", "ZZ", 36, kOk, 35 * 36 + 35, 2},
  });
}

TEST(ToolboxStrint, Int32FollowsTheParsingRules) {
  // The negative limit is one larger than the positive one, so 0x80000000 is accepted with a minus
  // and overflows without it. Offsets count from the start of the text: for "  -42abc" two spaces,
  // the sign and two digits make 5. Unlike the unsigned parsers, this one accepts "-0", as the
  // value 0.
  run_rows<int32_t>(strint_to_int32, {
      {"spaces, minus, trailing letters", "  -42abc", 0, kOk, -42, 5},
      {"two minus signs", "--1", 0, kSign, 0, 0},
      {"minus then plus", "-+1", 0, kSign, 0, 0},
      {"empty text", "", 0, kAbsent, 0, 0},
      {"letters", "xyz", 0, kAbsent, 0, 0},
      {"lone zero", "0", 0, kOk, 0, 1},
      {"zero and x alone", "0x", 0, kAbsent, 0, 0},
      {"minus alone", "-", 0, kAbsent, 0, 0},
      {"minus zero", "-0", 0, kOk, 0, 2},
      {"smallest value", "-2147483648", 10, kOk, INT32_MIN, 11},
      {"one below the smallest value", "-2147483649", 10, kOverflow, 0, 0},
      {"largest value", "2147483647", 10, kOk, INT32_MAX, 10},
      {"largest value with plus", "+2147483647", 0, kOk, INT32_MAX, 11},
      {"one past the largest value", "2147483648", 10, kOverflow, 0, 0},
      {"hexadecimal smallest value", "-0x80000000", 0, kOk, INT32_MIN, 11},
      {"hexadecimal one past the largest value", "0x80000000", 0, kOverflow, 0, 0},
      {"negative binary", "-0b1", 0, kOk, -1, 4},
      {"negative octal", "-010", 0, kOk, -8, 4},
      {"white space before the minus", "\t-7", 0, kOk, -7, 3},
  });
}

TEST(ToolboxStrint, Uint16FollowsTheParsingRules) {
  // The overflow rows reach different tests in the parser. For "65536" the value 6553 still passes
  // the limit / base test, and the sum 65536 then exceeds the limit. For "655350" the value 65535
  // is already above 6553 before the last digit is added.
  run_rows<uint16_t>(strint_to_uint16, {
      {"largest value", "65535", 10, kOk, 65535, 5},
      {"one past the largest value", "65536", 10, kOverflow, 0, 0},
      {"ten times the largest value", "655350", 10, kOverflow, 0, 0},
      {"hexadecimal largest value", "0xFFFF", 0, kOk, 65535, 6},
      {"hexadecimal one past the largest value", "0x10000", 0, kOverflow, 0, 0},
      {"minus", "-1", 0, kSign, 0, 0},
      {"octal", "070", 0, kOk, 56, 3},
      {"plus, white space around", "  +65535 ", 0, kOk, 65535, 8},
      {"empty text", "", 10, kAbsent, 0, 0},
  });
}

TEST(ToolboxStrint, EveryBaseReadsItsDigitsUpToEachTypesLimit) {
  for (unsigned base = 2; base <= 36; ++base) {
    for (bool upper : {false, true}) {
      SCOPED_TRACE("base " + std::to_string(base) + (upper ? " upper case" : " lower case"));
      const uint8_t b = uint8_t(base);
      // Chosen around changes in digit count: base - 1 is the largest single digit, base is "10"
      // and base * base - 1 is the largest two-digit number. For base 16 these are "f", "10" and
      // "ff".
      for (uint64_t v : {uint64_t(0), uint64_t(1), uint64_t(base - 1), uint64_t(base), uint64_t(base) * base - 1,
                         uint64_t(UINT32_MAX)}) {
        // No leading zero is written, so the parser's prefix step acts only on the text "0", which
        // gives 0 with end 1 in any base.
        const std::string text = in_base(v, base, upper);
        SCOPED_TRACE(text);
        expect_parse<uint32_t>(strint_to_uint32, text, b, kOk, int64_t(v), text.size());
      }
      // The sum is made in 64 bits; in 32 bits it would wrap to 0 and the text would be a valid
      // number.
      expect_parse<uint32_t>(strint_to_uint32, in_base(uint64_t(UINT32_MAX) + 1, base, upper), b, kOverflow, 0, 0);

      const std::string int_max = in_base(uint64_t(INT32_MAX), base, upper);
      // `in_base` takes only magnitudes, so the minus is put in front. INT32_MAX + 1 = 2147483648
      // is the magnitude of INT32_MIN.
      const std::string int_min = "-" + in_base(uint64_t(INT32_MAX) + 1, base, upper);
      expect_parse<int32_t>(strint_to_int32, int_max, b, kOk, INT32_MAX, int_max.size());
      expect_parse<int32_t>(strint_to_int32, int_min, b, kOk, INT32_MIN, int_min.size());
      // The same digits that were accepted with a minus must overflow without it. On the negative
      // side the first refused magnitude is one higher, hence the + 2 below.
      expect_parse<int32_t>(strint_to_int32, in_base(uint64_t(INT32_MAX) + 1, base, upper), b, kOverflow, 0, 0);
      expect_parse<int32_t>(strint_to_int32, "-" + in_base(uint64_t(INT32_MAX) + 2, base, upper), b, kOverflow, 0,
                            0);

      const std::string u16_max = in_base(UINT16_MAX, base, upper);
      expect_parse<uint16_t>(strint_to_uint16, u16_max, b, kOk, UINT16_MAX, u16_max.size());
      expect_parse<uint16_t>(strint_to_uint16, in_base(uint64_t(UINT16_MAX) + 1, base, upper), b, kOverflow, 0, 0);
    }
  }
}

TEST(ToolboxStrint, TheFirstDigitNotBelowTheBaseEndsTheNumber) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Base 36 is left out because it uses up the whole digit table, so there is no letter beyond its
  // range.
  for (unsigned base = 2; base < 36; ++base) {
    SCOPED_TRACE("base " + std::to_string(base));
    // "1" then the smallest digit the base does not have.
    expect_parse<uint32_t>(strint_to_uint32, std::string("1") + digits[base], uint8_t(base), kOk, 1, 1);
  }
}

TEST(ToolboxStrint, BaseZeroTakesTheBaseThePrefixSuggests) {
  for (uint64_t v : {uint64_t(0), uint64_t(1), uint64_t(7), uint64_t(8), uint64_t(255), uint64_t(65535),
                     uint64_t(UINT32_MAX)}) {
    // One value in the six spellings that base 0 accepts: 255 becomes "255", "0xff", "0XFF",
    // "0b11111111", "0B11111111" and "0377". For 0 the last one is "00", where the first zero is
    // the prefix and the second an ordinary digit.
    const std::vector<std::string> texts = {
        in_base(v, 10),       "0x" + in_base(v, 16), "0X" + in_base(v, 16, true), "0b" + in_base(v, 2),
        "0B" + in_base(v, 2), "0" + in_base(v, 8),
    };
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      expect_parse<uint32_t>(strint_to_uint32, text, 0, kOk, int64_t(v), text.size());
      // Larger values would be an overflow for this type, not a successful parse.
      if (v <= UINT16_MAX) expect_parse<uint16_t>(strint_to_uint16, text, 0, kOk, int64_t(v), text.size());
      // The bound is the magnitude of INT32_MIN, since the text is parsed with a minus in front.
      // That sign also adds one to the expected end.
      if (v <= uint64_t(INT32_MAX) + 1) {
        expect_parse<int32_t>(strint_to_int32, "-" + text, 0, kOk, -int64_t(v), text.size() + 1);
      }
    }
  }
}

TEST(ToolboxStrint, MissingTextOrImpossibleBaseIsAFatalCheck) {
  struct Row {
    const char* label;
    const char* text;
    uint8_t base;
  };
  // Each row breaks one rule only: the null text comes with a valid base and the bad bases with a
  // valid text. Base 1 and base 37 lie just outside the accepted 2 to 36, and 255 is the largest
  // value the parameter can hold.
  const Row rows[] = {
      {"null text", nullptr, 10},
      {"base 1", "1", 1},
      {"base 37", "1", 37},
      {"base 255", "1", 255},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    uint32_t u32 = 0;
    int32_t i32 = 0;
    uint16_t u16 = 0;
    // The checks sit in the shared parser, so the three public functions are called in turn to
    // show that none of them returns before reaching it.
    EXPECT_FATAL_CHECK(strint_to_uint32(row.text, nullptr, &u32, row.base));
    EXPECT_FATAL_CHECK(strint_to_int32(row.text, nullptr, &i32, row.base));
    EXPECT_FATAL_CHECK(strint_to_uint16(row.text, nullptr, &u16, row.base));
  }
}
