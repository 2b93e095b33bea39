// Tests of the formatter. Where its rules are the C library's, glibc's
// snprintf is the oracle (written by other people, so it checks us rather
// than our own idea of printf); where they differ on purpose, the row gives
// the text literally.

#include "print.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Selects the formatter behind a row's call. Rows with a literal expected text ignore the value
// and call omek_snprintf whichever one is passed, so asking such a row for Glibc would compare the
// formatter with itself; ExpectedOutput therefore takes the literal first.
enum class Impl { Omek, Glibc };

// Formats one row's directive with its arguments into (buffer, size) with
// either formatter.
using FormatCall = int (*)(Impl impl, char* buffer, size_t size);

// One table row. The arguments of a directive have differing types and cannot sit in a plain
// struct, so they are written inside a lambda without captures that converts to a function
// pointer. The row can then be run again and again with other buffers and sizes.
struct FormatCase {
  const char* label;
  // Used for the failure trace alone; the call carries its own copy of the format, and the macros
  // fill both from the same argument so they cannot drift apart.
  const char* format;    // shown when the row fails
  // The null pointer is the switch between the two kinds of row: ExpectedOutput runs the call with
  // Impl::Glibc when it sees one.
  const char* expected;  // literal text, or nullptr: whatever glibc prints
  FormatCall call;
};

// A row whose expected text is glibc's output for the same format.
#define LIKE_GLIBC(label, format, ...) LIKE_GLIBC_AS(label, format, format, __VA_ARGS__)

// A row whose expected text is glibc's output for another format with the
// same arguments (for instance our %f above 1e9 is glibc's %e).
#define LIKE_GLIBC_AS(label, format, glibc_format, ...)                                 \
  FormatCase {                                                                          \
    label, format, nullptr, [](Impl impl, char* buffer, size_t size) {                  \
      return impl == Impl::Omek ? omek_snprintf(buffer, size, format __VA_OPT__(, ) __VA_ARGS__) \
                                : snprintf(buffer, size, glibc_format __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                   \
  }

// A row with a literal expected text (where our rules differ from glibc's).
#define EXPECT_TEXT(label, expected, format, ...)                                  \
  FormatCase {                                                                     \
    label, format, expected, [](Impl, char* buffer, size_t size) {                 \
      return omek_snprintf(buffer, size, format __VA_OPT__(, ) __VA_ARGS__);       \
    }                                                                              \
  }

// Must exceed the longest full output of a row by at least one byte for the terminator.
// ExpectedOutput asserts this for the rows that use glibc; for literal rows a shortage would show
// up as a cut text.
constexpr size_t kOutputSize = 512;
// An overrun is noticed when it touches one of these bytes, so a stray write further than 16 bytes
// past the end would go unseen. The constant also serves as a static-storage address in the
// pointer test.
constexpr size_t kGuardSize = 16;
// 0xA5 is 165, which does not fit a signed char, hence the cast. The bytes are later compared char
// against char, so the check works whether plain char is signed or not. The value must not be NUL,
// or an untouched buffer would look terminated.
constexpr char kGuard = static_cast<char>(0xA5);

// What one call left behind, copied out so that the checks can run after the storage is gone.
struct BufferResult {
  int length;        // what the call returned
  std::string text;  // the buffer up to its terminator
  bool terminated;   // a NUL within the buffer's size
  bool guard_intact; // no byte written at or past buffer[size]
};

// Runs a row into a buffer of `size` bytes followed by guard bytes.
BufferResult RunIntoBuffer(FormatCall call, Impl impl, size_t size) {
  // The usable part is filled with the guard value too, not just the tail: a NUL found there later
  // must have been written by the formatter, so a missing terminator cannot be hidden by zeroed
  // memory.
  std::vector<char> storage(size + kGuardSize, kGuard);
  BufferResult result;
  // The call is told `size`, not the larger storage size, which makes a write into the guard bytes
  // an error that can be seen while the memory is still owned by the vector.
  result.length = call(impl, storage.data(), size);
  // The bound keeps the scan inside the usable part. Without a terminator it returns `size`
  // itself, which is what the next check relies on.
  size_t text_length = strnlen(storage.data(), size);
  result.text.assign(storage.data(), text_length);
  // With size 0 this is false by construction, so callers that expect a terminator must pass at
  // least 1; the size-zero behaviour has its own test.
  result.terminated = text_length < size;
  // Starts exactly at buffer[size], so even a terminator written one byte too far turns this
  // false.
  result.guard_intact =
      std::all_of(storage.begin() + static_cast<ptrdiff_t>(size), storage.end(),
                  [](char c) { return c == kGuard; });
  return result;
}

// Expected text and length of a row: the literal, or glibc's output.
void ExpectedOutput(const FormatCase& row, std::string* text, int* length) {
  // The length of a literal row is derived from its text, so the value returned by the formatter
  // is checked as well. A literal with an embedded NUL would be cut at that NUL here; such output
  // is tested with explicit lengths elsewhere.
  if (row.expected != nullptr) {
    *text = row.expected;
    *length = static_cast<int>(text->size());
    return;
  }
  char oracle[kOutputSize];
  *length = row.call(Impl::Glibc, oracle, sizeof oracle);
  // The gtest ASSERT macros return from the enclosing function, which must be void; the results
  // therefore leave through pointers. A failure ends this function but not its caller, which goes
  // on with whatever was stored so far.
  ASSERT_GE(*length, 0);
  // snprintf returns the uncut length, so a result equal to the array size already means that the
  // last character was lost to the terminator and the oracle text is incomplete.
  ASSERT_LT(static_cast<size_t>(*length), sizeof oracle);
  *text = oracle;
}

// Each row in full, then again into a buffer that holds only half of it: the
// result is still the full length and the text its first part.
template <size_t N>
void ExpectRows(const FormatCase (&rows)[N]) {
  // The array is taken by reference so that its length is deduced; a row added to a table is run
  // without a count to update.
  for (const FormatCase& row : rows) {
    // Attaches the row to any failure reported until the end of this iteration, since the checks
    // below are shared by the tables and their line numbers do not tell rows apart.
    SCOPED_TRACE(std::string(row.label) + "  [" + row.format + "]");
    std::string expected;
    int expected_length = 0;
    ExpectedOutput(row, &expected, &expected_length);

    // First pass, with ample room: text and returned length are checked separately, because a
    // formatter could store the right characters and still count them wrongly.
    BufferResult full = RunIntoBuffer(row.call, Impl::Omek, kOutputSize);
    EXPECT_EQ(full.text, expected);
    EXPECT_EQ(full.length, expected_length);
    EXPECT_TRUE(full.terminated);
    EXPECT_TRUE(full.guard_intact);

    // The size includes the terminator. For "hello" it is 5 / 2 + 1 = 3, which leaves room for
    // "he" and the NUL. For an empty or one-character text it is 1, so just the terminator fits;
    // it never becomes 0, which would make the termination check below fail.
    size_t half = expected.size() / 2 + 1;
    BufferResult cut = RunIntoBuffer(row.call, Impl::Omek, half);
    EXPECT_EQ(cut.text, expected.substr(0, half - 1));
    // Still the uncut length: characters that found no room must be counted like the stored ones.
    EXPECT_EQ(cut.length, expected_length);
    EXPECT_TRUE(cut.terminated);
    EXPECT_TRUE(cut.guard_intact);
  }
}

using SignedSize = std::make_signed_t<size_t>;
using UnsignedPtrdiff = std::make_unsigned_t<ptrdiff_t>;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Carries no sign bit in the plain rows. glibc prints a sign for a negative NaN while this
// formatter does not, so the rows where sign or sign flags matter spell out their text instead of
// asking glibc.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Four letters and no terminator, for reads bounded by the precision.
const char kUnterminated[4] = {'w', 'x', 'y', 'z'};

// ---------------------------------------------------------------------------
// Integers

const FormatCase kIntegerRows[] = {
    LIKE_GLIBC("decimal", "%d", 42),
    LIKE_GLIBC("negative decimal", "%d", -42),
    LIKE_GLIBC("zero", "%d", 0),
    LIKE_GLIBC("INT_MIN", "%d", INT_MIN),
    LIKE_GLIBC("INT_MAX", "%i", INT_MAX),
    LIKE_GLIBC("unsigned maximum", "%u", UINT_MAX),
    LIKE_GLIBC("hex lower", "%x", 0xdeadbeefu),
    LIKE_GLIBC("hex upper", "%X", 0xdeadbeefu),
    LIKE_GLIBC("octal", "%o", 8u),
    LIKE_GLIBC("plus flag", "%+d", 5),
    LIKE_GLIBC("plus flag on a negative", "%+d", -5),
    LIKE_GLIBC("space flag", "% d", 5),
    LIKE_GLIBC("space flag on a negative", "% d", -5),
    LIKE_GLIBC("width pads left with spaces", "[%6d]", -42),
    LIKE_GLIBC("minus pads right", "[%-6d]", -42),
    LIKE_GLIBC("zero flag pads after the sign", "[%06d]", -42),
    LIKE_GLIBC("zero flag after the plus sign", "[%+06d]", 42),
    LIKE_GLIBC("width smaller than the number", "[%2d]", 12345),
    LIKE_GLIBC("precision gives minimum digits", "%.5d", 42),
    LIKE_GLIBC("precision with a sign and width", "[%8.5d]", -42),
    LIKE_GLIBC("precision 0 and value 0 print no digits", "[%.0d]", 0),
    LIKE_GLIBC("precision 0 and value 0 still pad", "[%3.0u]", 0u),
    LIKE_GLIBC("point alone means precision 0", "[%.x]", 0u),
    LIKE_GLIBC("alternate octal adds a leading zero", "%#o", 8u),
    LIKE_GLIBC("alternate octal of zero", "%#o", 0u),
    LIKE_GLIBC("alternate octal of zero with precision 0", "[%#.0o]", 0u),
    LIKE_GLIBC("alternate octal with room from precision", "%#.4o", 8u),
    LIKE_GLIBC("alternate hex", "%#x", 255u),
    LIKE_GLIBC("alternate hex upper", "%#X", 255u),
    LIKE_GLIBC("alternate hex of zero has no prefix", "%#x", 0u),
    LIKE_GLIBC("alternate hex zero-padded after the prefix", "%#010x", 255u),
    LIKE_GLIBC("binary", "%b", 5u),
    LIKE_GLIBC("binary zero", "%b", 0u),
    LIKE_GLIBC("binary 32 ones", "%b", UINT_MAX),
    LIKE_GLIBC("binary 64 ones", "%llb", ULLONG_MAX),
    LIKE_GLIBC("binary alternate prefix", "%#b", 5u),
    LIKE_GLIBC("binary alternate of zero", "%#b", 0u),
    LIKE_GLIBC("binary zero-padded", "%08b", 5u),
    LIKE_GLIBC("binary with width and prefix", "[%#10b]", 5u),
    LIKE_GLIBC("binary precision 0 of zero", "[%.0b]", 0u),
    LIKE_GLIBC("hh wraps to signed char", "%hhd", 200),
    LIKE_GLIBC("hh keeps the low byte", "%hhd", 300),
    LIKE_GLIBC("hh unsigned", "%hhu", 511),
    LIKE_GLIBC("hh hex of a negative", "%hhx", -1),
    LIKE_GLIBC("h wraps to short", "%hd", 70000),
    LIKE_GLIBC("h unsigned of a negative", "%hu", -1),
    LIKE_GLIBC("l signed minimum", "%ld", LONG_MIN),
    LIKE_GLIBC("l unsigned maximum", "%lu", ULONG_MAX),
    LIKE_GLIBC("l hex", "%lx", ULONG_MAX),
    LIKE_GLIBC("ll signed minimum", "%lld", LLONG_MIN),
    LIKE_GLIBC("ll unsigned maximum", "%llu", ULLONG_MAX),
    LIKE_GLIBC("ll hex", "%llX", 0x123456789abcdef0ull),
    LIKE_GLIBC("ll octal", "%llo", ULLONG_MAX),
    LIKE_GLIBC("j signed minimum", "%jd", INTMAX_MIN),
    LIKE_GLIBC("j unsigned maximum", "%ju", UINTMAX_MAX),
    LIKE_GLIBC("z unsigned maximum", "%zu", SIZE_MAX),
    LIKE_GLIBC("z signed", "%zd", static_cast<SignedSize>(-5)),
    LIKE_GLIBC("z hex", "%zx", SIZE_MAX),
    LIKE_GLIBC("t signed minimum", "%td", PTRDIFF_MIN),
    LIKE_GLIBC("t unsigned", "%tu", static_cast<UnsignedPtrdiff>(-1)),
    LIKE_GLIBC("t hex", "%tx", static_cast<UnsignedPtrdiff>(-1)),
    LIKE_GLIBC("ll then int stay in step", "%lld %d", 1ll << 40, 7),
    LIKE_GLIBC("int then ll stay in step", "%d %lld", 7, -(1ll << 40)),
    LIKE_GLIBC("hh then int stay in step", "%hhd %d", 300, 9),
    LIKE_GLIBC("j then z stay in step", "%jd %zu", INTMAX_MAX, SIZE_MAX),
};

// Narrow lengths must reduce the promoted int: "%hhd" of 300 leaves 300 - 256 = 44 and "%hd" of
// 70000 leaves 4464. The "stay in step" rows put a second conversion behind one of another size,
// so an argument fetched with the wrong width spoils the following number too. The binary rows
// need a C library whose snprintf knows %b.
TEST(PrintInteger, FollowsTheRulesOfEachFlagWidthPrecisionAndLength) {
  ExpectRows(kIntegerRows);
}

// ---------------------------------------------------------------------------
// Characters, strings, percent and pointers

const FormatCase kTextRows[] = {
    LIKE_GLIBC("character", "%c", 'A'),
    LIKE_GLIBC("character with width", "[%3c]", 'A'),
    LIKE_GLIBC("character left-justified", "[%-3c]", 'A'),
    LIKE_GLIBC("string", "%s", "hello"),
    LIKE_GLIBC("empty string", "[%s]", ""),
    LIKE_GLIBC("empty string padded", "[%4s]", ""),
    LIKE_GLIBC("string with width", "[%10s]", "hello"),
    LIKE_GLIBC("string left-justified", "[%-10s]", "hello"),
    LIKE_GLIBC("precision cuts a string", "%.3s", "hello"),
    LIKE_GLIBC("precision and width", "[%10.3s]", "hello"),
    LIKE_GLIBC("precision 0 prints nothing", "[%.0s]", "hello"),
    LIKE_GLIBC("precision longer than the string", "[%.10s]", "hi"),
    LIKE_GLIBC("precision bounds the read of an unterminated text", "%.4s", kUnterminated),
    LIKE_GLIBC("precision shorter than an unterminated text", "%.2s", kUnterminated),
    LIKE_GLIBC("percent", "%%"),
    LIKE_GLIBC("percent inside text", "100%% sure"),
    LIKE_GLIBC("text without directives", "plain text"),
    LIKE_GLIBC("several conversions in a row", "%s=%d (%c) %x%%", "count", -3, 'z', 0x2au),
    EXPECT_TEXT("null pointer is eight zeros", "00000000", "%p", static_cast<void*>(nullptr)),
    EXPECT_TEXT("pointer keeps leading zeros", "001234AB", "%p",
                reinterpret_cast<void*>(uintptr_t{0x1234ab})),
    EXPECT_TEXT("pointer digits are upper case", "DEADBEEF", "%p",
                reinterpret_cast<void*>(uintptr_t{0xdeadbeef})),
    EXPECT_TEXT("pointer of one", "00000001", "%p", reinterpret_cast<void*>(uintptr_t{1})),
    // On ILP32 the constant is cut to its low half by the cast already; on a
    // 64-bit build the formatter must drop the high half itself.
    EXPECT_TEXT("pointer prints only the low 32 bits", "ABCDEF01", "%p",
                reinterpret_cast<void*>(static_cast<uintptr_t>(0x12345678abcdef01ull))),
    EXPECT_TEXT("pointer with width", "[    0000BEEF]", "[%12p]",
                reinterpret_cast<void*>(uintptr_t{0xbeef})),
    EXPECT_TEXT("pointer left-justified", "[0000BEEF    ]", "[%-12p]",
                reinterpret_cast<void*>(uintptr_t{0xbeef})),
    EXPECT_TEXT("pointer between other arguments", "1 0000002A 2", "%d %p %d", 1,
                reinterpret_cast<void*>(uintptr_t{42}), 2),
};

// The unterminated rows pass an array of four letters without a NUL, so a formatter that looked
// for the end of the string before applying the precision would read past the array. The pointer
// rows carry literal texts because glibc prints %p in another layout, with a "0x" prefix and no
// leading zeros.
TEST(PrintText, FormatsCharactersStringsPercentAndPointers) {
  ExpectRows(kTextRows);
}

// Real addresses (stack, heap, static data) against the same 32 bits
// printed by glibc as %08X.
TEST(PrintPointer, IsTheLowThirtyTwoAddressBitsAsEightUpperCaseDigits) {
  int on_stack = 0;
  std::vector<int> on_heap(4);
  // The last entry has all address bits set and must print as FFFFFFFF, which covers the largest
  // digit in each position and, on a 64-bit build, a non-zero upper half.
  const void* pointers[] = {&on_stack, on_heap.data(), kUnterminated, &kGuardSize,
                            reinterpret_cast<void*>(~uintptr_t{0})};
  for (const void* pointer : pointers) {
    // Going through uint32_t drops the upper half of a 64-bit address; the result is widened to
    // unsigned because that is the type %X reads. The expected text is thus computed without using
    // %p.
    unsigned low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
    char expected[32];
    snprintf(expected, sizeof expected, "%08X", low);
    char actual[32];
    int length = omek_snprintf(actual, sizeof actual, "%p", pointer);
    // Shows the expected digits with a failure, since the addresses differ between runs and the
    // row could not be recognised otherwise.
    SCOPED_TRACE(expected);
    EXPECT_STREQ(actual, expected);
    EXPECT_EQ(length, 8);
  }
}

// ---------------------------------------------------------------------------
// Floating point

const FormatCase kFloatRows[] = {
    LIKE_GLIBC("default precision", "%f", 3.14159265),
    LIKE_GLIBC("negative", "%f", -2.5),
    LIKE_GLIBC("zero", "%f", 0.0),
    LIKE_GLIBC("negative zero keeps its sign", "%f", -0.0),
    LIKE_GLIBC("tiny negative rounds to negative zero", "%f", -1e-9),
    LIKE_GLIBC("upper-case F of a finite value", "%F", 1.5),
    LIKE_GLIBC("l is allowed and changes nothing", "%lf", 2.25),
    LIKE_GLIBC("2.675 is stored below the tie", "%.2f", 2.675),
    LIKE_GLIBC("1.005 is stored below the tie", "%.2f", 1.005),
    LIKE_GLIBC("0.15 is stored below the tie", "%.1f", 0.15),
    LIKE_GLIBC("0.35 is stored below the tie", "%.1f", 0.35),
    LIKE_GLIBC("exact tie rounds to even (down)", "%.2f", 0.125),
    LIKE_GLIBC("exact tie rounds to even (up)", "%.2f", 0.375),
    LIKE_GLIBC("precision 0 tie 0.5", "%.0f", 0.5),
    LIKE_GLIBC("precision 0 tie 1.5", "%.0f", 1.5),
    LIKE_GLIBC("precision 0 tie 2.5", "%.0f", 2.5),
    LIKE_GLIBC("rounding carries into the integer part", "%.3f", 999.9996),
    LIKE_GLIBC("nine fractional digits", "%.9f", 0.123456789),
    LIKE_GLIBC("nine digits of a value just under 1e9", "%.9f", 999999999.9999999),
    LIKE_GLIBC("exactly 1e9 stays in the fixed form", "%f", 1e9),
    LIKE_GLIBC("precision above 9 when the rest is zeros", "%.20f", 2.5),
    LIKE_GLIBC("alternate keeps the point", "%#.0f", 3.0),
    LIKE_GLIBC("plus flag", "%+f", 1.5),
    LIKE_GLIBC("space flag", "% f", 1.5),
    LIKE_GLIBC("zero padding after the sign", "[%010.3f]", -3.14159),
    LIKE_GLIBC("width", "[%10.2f]", 3.14159),
    LIKE_GLIBC("left-justified", "[%-10.2f]", 3.14159),
    LIKE_GLIBC("exponential", "%e", 12345.678),
    LIKE_GLIBC("exponential upper case", "%E", 0.000123),
    LIKE_GLIBC("exponential of zero", "%.3e", 0.0),
    LIKE_GLIBC("exponential tie rounds to even (up)", "%.0e", 5.5),
    LIKE_GLIBC("exponential tie rounds to even (down)", "%.0e", 4.5),
    LIKE_GLIBC("exponential of a large integer tie", "%.1e", 1250000000.0),
    LIKE_GLIBC("exponential rounding adds a digit", "%.2e", 9.999),
    LIKE_GLIBC("three-digit exponent", "%e", 1e300),
    LIKE_GLIBC("negative three-digit exponent", "%e", 1e-300),
    LIKE_GLIBC("largest double", "%.9e", 1.7976931348623157e308),
    LIKE_GLIBC("smallest subnormal", "%e", 4.9406564584124654e-324),
    LIKE_GLIBC("exponential alternate keeps the point", "%#.0e", 3.0),
    LIKE_GLIBC("exponential with plus", "%+.2e", 1e100),
    LIKE_GLIBC("exponential with width", "[%12.3e]", 1234.5),
    LIKE_GLIBC("exponential zero-padded", "[%012.3e]", -1.5),
    LIKE_GLIBC("general fixed", "%g", 100000.0),
    LIKE_GLIBC("general switches at the precision", "%g", 1000000.0),
    LIKE_GLIBC("general fixed down to 1e-4", "%g", 0.0001),
    LIKE_GLIBC("general exponential below 1e-4", "%g", 0.00001),
    LIKE_GLIBC("general drops trailing zeros", "%g", 123.456),
    LIKE_GLIBC("general drops the point", "%g", 2.0),
    LIKE_GLIBC("general of zero", "%g", 0.0),
    LIKE_GLIBC("general precision 3", "%.3g", 3.14159),
    LIKE_GLIBC("general precision 0 counts as 1", "%.0g", 2.5),
    LIKE_GLIBC("general rounding moves the exponent", "%g", 999999.5),
    LIKE_GLIBC("general rounding into the fixed form", "%.2g", 0.000999),
    LIKE_GLIBC("general alternate keeps zeros", "%#g", 1.0),
    LIKE_GLIBC("general alternate exponential", "%#.3g", 1e-10),
    LIKE_GLIBC("general upper case", "%G", 1e-10),
    LIKE_GLIBC("general nine digits", "%.9g", 123456789.0),
    LIKE_GLIBC("general 1e9 with precision 10 stays fixed", "%.10g", 1e9),
    LIKE_GLIBC("general with width", "[%10.4g]", 3.14159),
    LIKE_GLIBC("general left-justified", "[%-10.4g]", 3.14159),
    LIKE_GLIBC("general with plus", "%+g", 2.0),
    // Above 1e9 the fixed conversions take the exponential form.
    LIKE_GLIBC_AS("fixed just above 1e9 is exponential", "%f", "%e", 1000000000.5),
    LIKE_GLIBC_AS("fixed above 1e9 is exponential", "%f", "%e", 12345678901.0),
    LIKE_GLIBC_AS("fixed above 1e9 keeps the precision", "%.2f", "%.2e", -2.5e15),
    LIKE_GLIBC_AS("upper-case fixed above 1e9", "%F", "%E", 1.5e10),
    LIKE_GLIBC_AS("fixed above 1e9 with precision 0", "%.0f", "%.0e", 1.5e10),
    LIKE_GLIBC_AS("fixed above 1e9 alternate", "%#.0f", "%#.0e", 2e10),
    LIKE_GLIBC_AS("fixed above 1e9 with width", "[%16.3f]", "[%16.3e]", 4.25e12),
    EXPECT_TEXT("general above 1e9 is exponential", "1.000000001e+09", "%.10g", 1000000001.0),
    EXPECT_TEXT("general above 1e9 with many digits", "1.23456789e+10", "%.12g",
                12345678901.0),
    // At most 9 fractional digits are computed; the rest are zeros.
    EXPECT_TEXT("fixed digits past the ninth are zeros", "0.333333333000", "%.12f", 1.0 / 3),
    EXPECT_TEXT("0.1 past the ninth digit", "0.10000000000000000000", "%.20f", 0.1),
    EXPECT_TEXT("a digit beyond the ninth is not computed", "0.00000000000", "%.11f", 1e-10),
    EXPECT_TEXT("the ninth digit is rounded", "0.1234567900", "%.10f", 0.123456789987),
    EXPECT_TEXT("exponential digits past the ninth are zeros", "3.333333333000e-01", "%.12e",
                1.0 / 3),
    EXPECT_TEXT("general stops at nine fractional digits", "0.1", "%.17g", 0.1),
    EXPECT_TEXT("general alternate pads with zeros", "0.10000000000000000", "%#.17g", 0.1),
    EXPECT_TEXT("general alternate above 1e9", "1.23456789000e+10", "%#.12g", 12345678901.0),
    EXPECT_TEXT("general fixed form limited to nine fractional digits", "0.000123457", "%.9g",
                0.000123456789),
    // Where glibc's %#g drops the zeros after a carry, the C rules keep them.
    EXPECT_TEXT("general alternate keeps zeros after a carry", "1.0e+02", "%#.2g", 99.5),
    EXPECT_TEXT("general alternate carry to 1e9", "1.00000000e+09", "%#.9g", 999999999.5),
    LIKE_GLIBC("general alternate carry in the fixed form", "%#.3g", 9.9996),
    // Values that are not finite.
    LIKE_GLIBC("infinity", "%f", kInf),
    LIKE_GLIBC("negative infinity", "%f", -kInf),
    LIKE_GLIBC("plus infinity", "%+f", kInf),
    LIKE_GLIBC("space infinity", "% f", kInf),
    LIKE_GLIBC("nan", "%f", kNan),
    LIKE_GLIBC("infinity with width", "[%6f]", kInf),
    LIKE_GLIBC("negative infinity left-justified", "[%-6e]", -kInf),
    LIKE_GLIBC("zero flag pads infinity with spaces", "[%06f]", -kInf),
    LIKE_GLIBC("precision does not apply to infinity", "%.2f", kInf),
    LIKE_GLIBC("general infinity", "%g", kInf),
    EXPECT_TEXT("nan is never signed", "nan", "%f", std::copysign(kNan, -1.0)),
    EXPECT_TEXT("nan ignores the plus flag", "nan", "%+f", kNan),
    EXPECT_TEXT("nan ignores the space flag", "[nan]", "[% f]", kNan),
    EXPECT_TEXT("upper-case F prints lower-case inf", "inf", "%F", kInf),
    EXPECT_TEXT("upper-case E prints lower-case nan", "nan", "%E", kNan),
    EXPECT_TEXT("upper-case G prints lower-case -inf", "-inf", "%G", -kInf),
    EXPECT_TEXT("nan with width", "[  nan]", "[%5g]", kNan),
};

// The tie rows depend on the stored binary value. 2.675 is held slightly below its decimal
// spelling, so "%.2f" gives 2.67 and not 2.68, while 0.125 and 0.375 are exact ties and go to the
// even digit: 0.12 and 0.38. A formatter that scaled by 100 in double arithmetic and then rounded
// could get the first kind wrong.
TEST(PrintFloat, FollowsTheFixedExponentialAndGeneralRules) {
  ExpectRows(kFloatRows);
}

// Decimal exponent of `value` after rounding to `significant` digits, as
// glibc's %e reports it.
int GlibcExponent(double value, int significant) {
  // Room for the longest use here, 40 significant digits: sign, digit, point, 39 digits, and an
  // exponent of up to five characters make 47, plus the terminator.
  char text[64];
  // %e puts one digit before the point, so the precision is one less than the number of
  // significant digits; `significant` must be at least 1.
  snprintf(text, sizeof text, "%.*e", significant - 1, value);
  // Reads the signed number behind the 'e': "1.00000e+06" gives 6. The value must be finite,
  // because "inf" and "nan" contain no 'e' and strchr would return a null pointer.
  return std::atoi(std::strchr(text, 'e') + 1);
}

// Which glibc format shows what our formatter must print for `conversion` at
// `precision`, or nullptr when the rules differ for this value.
const char* OracleFormat(char conversion, bool alternate, double value, int precision) {
  // The sign plays no part in choosing a form, so both signs of a value get the same oracle.
  double magnitude = std::fabs(value);
  switch (conversion) {
    case 'f':
      // The comparison is strict and uses the unrounded value. 1e9 itself stays fixed, and so does
      // 999999999.5 with precision 0 although it prints as 1000000000. `alternate` is not
      // considered for f and e, so those must be called without the '#' flag.
      return magnitude > 1e9 ? "%.*e" : "%.*f";
    case 'e':
      return "%.*e";
    default:
      break;
  }
  // By the C rules a %g precision counts significant digits and 0 is taken as 1; without this the
  // exponent below would be asked for with zero digits.
  int significant = precision == 0 ? 1 : precision;
  // The form is chosen by the exponent after rounding, not before. 999999.5 with 6 digits becomes
  // 1.00000e+06, so its exponent is 6 and it takes the exponential form, though the value itself
  // is below a million.
  int exponent = GlibcExponent(value, significant);
  bool glibc_fixed = exponent >= -4 && exponent < significant;
  // Two cases in which glibc's fixed form is no guide: above 1e9, where this formatter changes to
  // the exponential form, and where more than 9 fractional digits would be needed. For example
  // 0.000123456789 with precision 9 has exponent -4 and needs 9 - 1 + 4 = 12 of them; with
  // precision 6 it needs exactly 9 and is still compared.
  if (glibc_fixed && (magnitude > 1e9 || significant - 1 - exponent > 9)) {
    return nullptr;
  }
  // glibc's %#g loses the zeros of the exponential form when rounding moves
  // the value to the next power of ten ("%#.2g" of 99.5 gives "1.e+02"); the
  // float rows hold those cases literally.
  bool carried = exponent != GlibcExponent(value, 40);
  // A carry shows as a difference between the exponent at the requested digits and the one at 40
  // digits: 99.5 gives 2 when rounded to two digits but 1 when printed with forty. Carries within
  // the fixed form, such as 9.9996 at three digits, remain in the comparison.
  if (alternate && !glibc_fixed && carried) {
    return nullptr;
  }
  // The precision is passed on as '*' unchanged, including 0, because glibc applies the same "0
  // counts as 1" rule itself.
  return alternate ? "%#.*g" : "%.*g";
}

// Values for the sweep: ties at every precision up to 9 (multiples of
// 2^-10), ties of the integer division path, edges, and pseudo-random values
// over the whole exponent range from a fixed seed.
std::vector<double> SweepValues() {
  // Hand-picked edges: values on both sides of 1e9 where the form changes, neighbours of 1e-4
  // where %g changes, carries such as 9.9999999995, 2^64 with its surroundings, and the smallest
  // and largest doubles. Both zeros are covered too, because the caller negates each value.
  std::vector<double> values = {0.0, 0.5, 1.0, 1.5, 2.5, 9.5, 0.05, 0.95, 9.9999999995,
                                 99.5, 999999999.5, 1e9, 999999999.9999999, 0.0001,
                                 0.00009999995, 1e-5, 123456.789, 2.675, 1.005, 1e15,
                                 1e19, 1.8446744073709552e19, 1e22, 1e23, 1e-13, 1e-14,
                                 4.9406564584124654e-324, 2.2250738585072014e-308,
                                 1.7976931348623157e308, 3.0e-7, 7.0e8};
  // i / 1024 is exact in binary and ends in a 5 after at most ten decimals, which makes it a tie
  // one digit earlier. 1/1024 = 0.0009765625 is a tie at precision 9, and 14/1024 = 0.013671875 is
  // one at precision 8. The odd step of 13 mixes the different powers of two.
  for (int i = 1; i < 2048; i += 13) {
    values.push_back(i / 1024.0);
    // The same ties behind a four-digit integer part; the sum is still exact, since it needs far
    // fewer than 53 bits.
    values.push_back(1000 + i / 1024.0);
  }
  // Heads 1, 10, 73, 514, 3601 and 25210. Appending a 5 makes a tie for the exponential form at
  // the head's own number of digits: 15 at "%.0e" lies halfway between 1e+01 and 2e+01 and goes to
  // the even 2, while 105 at "%.1e" goes down to 1.0e+02.
  for (uint64_t head = 1; head < 100000; head = head * 7 + 3) {
    double tie = static_cast<double>(head * 10 + 5);
    // Multiplying by ten moves the exponent and keeps the tie. The largest result is 252105 times
    // 10^8, about 2.5e13 and well below 2^53, so no product is rounded; a rounded one would no
    // longer be a tie.
    for (int shift = 0; shift < 9; shift++) {
      values.push_back(tie);
      tie *= 10;
    }
  }
  uint64_t state = 0x2545F4914F6CDD1Dull;
  for (int i = 0; i < 300; i++) {
    // Unsigned arithmetic wraps modulo 2^64 by definition, so the sequence is identical in each
    // run and a reported mismatch can be reproduced.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The shift keeps the top 53 bits, as many as a double holds, so both the conversion and the
    // division by 2^53 are exact.
    double mantissa = static_cast<double>(state >> 11) / 9007199254740992.0;  // [0, 1)
    int exponent = static_cast<int>((state >> 3) % 61) - 30;                  // 1e-30..1e30
    // The first factor lies between 1 and 10, so the power of ten sets the decimal exponent and
    // magnitudes are spread evenly over decades instead of crowding at the large end.
    values.push_back((1 + 9 * mantissa) * std::pow(10.0, exponent));
  }
  return values;
}

// Every value, both signs, every conversion and every precision 0..9 where
// the rules agree with glibc: the computed digits must be glibc's exactly,
// including every tie.
TEST(PrintFloat, AgreesWithTheCLibraryWhereverTheRulesAgree) {
  // Pairs the arguments OracleFormat needs with the format given to this formatter; letter, flag
  // and format text must describe the same conversion.
  struct Conversion {
    char letter;
    bool alternate;
    const char* ours;
  };
  const Conversion conversions[] = {
      {'f', false, "%.*f"}, {'e', false, "%.*e"}, {'g', false, "%.*g"}, {'g', true, "%#.*g"}};
  // Mismatches are gathered rather than reported one by one, as a single rounding error could
  // otherwise produce thousands of failures.
  std::vector<std::string> mismatches;
  int compared = 0;
  for (double magnitude : SweepValues()) {
    // Negating 0.0 gives -0.0, which must print its minus sign in each form.
    for (double value : {magnitude, -magnitude}) {
      for (const Conversion& conversion : conversions) {
        // Stops at 9 because the formatter computes no fractional digit beyond the ninth, while
        // glibc goes on with the exact ones.
        for (int precision = 0; precision <= 9; precision++) {
          const char* oracle_format =
              OracleFormat(conversion.letter, conversion.alternate, value, precision);
          if (oracle_format == nullptr) {
            continue;
          }
          // Ample for both forms: the longest fixed text is "-1000000000.000000000" with 21
          // characters, since larger magnitudes are exponential.
          char expected[128];
          char actual[128];
          int expected_length =
              snprintf(expected, sizeof expected, oracle_format, precision, value);
          int length = omek_snprintf(actual, sizeof actual, conversion.ours, precision, value);
          // Counts the comparisons really made, after the skipped ones, for the check at the end.
          compared++;
          // The length is compared as well as the text, because a wrong return value would not
          // show in the buffer.
          if (length != expected_length || std::strcmp(actual, expected) != 0) {
            char line[400];
            snprintf(line, sizeof line,
                     "%s precision %d of %.17g: got \"%s\" (%d), want \"%s\" (%d)",
                     conversion.ours, precision, value, actual, length, expected,
                     expected_length);
            mismatches.push_back(line);
          }
        }
      }
    }
  }
  // Guards the test itself: about 700 values, two signs, four conversions and ten precisions give
  // some 56000 combinations, so a count this low would mean that OracleFormat had begun to skip
  // nearly everything and the empty mismatch list proved little.
  EXPECT_GT(compared, 10000);
  std::string report;
  // The total is still printed below; the cap merely keeps the log readable.
  for (size_t i = 0; i < mismatches.size() && i < 20; i++) {
    report += mismatches[i] + "\n";
  }
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " mismatches, first ones:\n" << report;
}

// ---------------------------------------------------------------------------
// Width and precision from the arguments

const FormatCase kStarRows[] = {
    LIKE_GLIBC("star width", "[%*d]", 5, 42),
    LIKE_GLIBC("negative star width left-justifies", "[%*d]", -5, 42),
    LIKE_GLIBC("negative star width with the minus flag", "[%-*d]", -5, 42),
    LIKE_GLIBC("star width with the zero flag", "[%0*d]", 6, -42),
    LIKE_GLIBC("star precision", "%.*d", 4, 7),
    LIKE_GLIBC("negative star precision counts as absent", "%.*d", -1, 7),
    LIKE_GLIBC("star precision 0 and value 0", "[%.*d]", 0, 0),
    LIKE_GLIBC("star width and precision", "[%*.*f]", 10, 2, 3.14159),
    LIKE_GLIBC("negative star width with a float", "[%*.*f]", -10, 2, 3.14159),
    LIKE_GLIBC("negative star precision on a float means 6", "%.*e", -3, 2.0),
    LIKE_GLIBC("star precision on a string", "%.*s", 3, "abcdef"),
    LIKE_GLIBC("negative star precision prints the whole string", "%.*s", -1, "abcdef"),
    LIKE_GLIBC("star precision bounds an unterminated read", "%.*s", 4, kUnterminated),
    LIKE_GLIBC("negative star width on a string", "[%*s]", -6, "ab"),
    LIKE_GLIBC("star width on a character", "[%*c]", 3, 'x'),
    LIKE_GLIBC("star width of zero", "[%*d]", 0, 42),
    LIKE_GLIBC("star arguments stay in step", "%*d|%-*d|%.*d", 3, 1, 3, 2, 3, 3),
    EXPECT_TEXT("star width on a pointer", "[  000000FF]", "[%*p]", 10,
                reinterpret_cast<void*>(uintptr_t{0xff})),
    EXPECT_TEXT("negative star width on a pointer", "[000000FF  ]", "[%*p]", -10,
                reinterpret_cast<void*>(uintptr_t{0xff})),
    EXPECT_TEXT("star precision past nine digits", "0.500000000000", "%.*f", 12, 0.5),
};

// Each '*' takes an int before the value itself. The row with three of them reads width 3 and
// value 1, width 3 and value 2, then precision 3 and value 3, giving "  1|2  |003"; one argument
// missed or taken twice would shift the rest.
TEST(PrintStar, TakesWidthAndPrecisionFromTheArguments) {
  ExpectRows(kStarRows);
}

// ---------------------------------------------------------------------------
// Directives outside the supported set, flags that have no effect, and
// arguments the compiler warns about (rightly: that is the point of these
// rows).

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-overflow"

const FormatCase kOddRows[] = {
    EXPECT_TEXT("unknown conversion is copied", "[%y]", "[%y]"),
    EXPECT_TEXT("unknown conversion with flags and width is copied", "a%-5.2kz", "a%-5.2kz"),
    EXPECT_TEXT("unknown conversion consumes no argument", "%q 5", "%q %d", 5),
    EXPECT_TEXT("hexadecimal floats are not supported", "%a 6", "%a %d", 6),
    EXPECT_TEXT("lone percent at the end", "abc%", "abc%"),
    EXPECT_TEXT("directive cut short by the end", "abc%-05.", "abc%-05."),
    EXPECT_TEXT("length modifier cut short by the end", "n=%ll", "n=%ll"),
    EXPECT_TEXT("percent ignores a width", "%", "%5%"),
    EXPECT_TEXT("huge written width saturates instead of overflowing", "%99999999999999",
                "%99999999999999"),
    LIKE_GLIBC("plus flag ignored on unsigned", "%+u", 5u),
    LIKE_GLIBC("space flag ignored on hex", "% x", 5u),
    LIKE_GLIBC("minus and zero: minus wins", "[%-05d]", 42),
    LIKE_GLIBC("flags repeated", "[%--+ +8d]", 42),
    LIKE_GLIBC("plus wins over space", "%+ d", 5),
    LIKE_GLIBC("precision turns off the zero flag", "[%08.3d]", 42),
    LIKE_GLIBC("empty format", ""),
    LIKE_GLIBC("minus overrides zero", "[%-010.2f]", 3.14159),
    EXPECT_TEXT("null string", "(null)", "%s", static_cast<const char*>(nullptr)),
    EXPECT_TEXT("null string cut by the precision", "(nu", "%.3s",
                static_cast<const char*>(nullptr)),
    EXPECT_TEXT("null string padded", "[  (null)]", "[%8s]", static_cast<const char*>(nullptr)),
};

#pragma GCC diagnostic pop

// "%q %d" with the single argument 5 must print "%q 5": had the unknown directive taken the
// argument, %d would have nothing left to read. The huge width belongs to a directive cut short by
// the end of the format, so it is parsed and copied but never used for padding.
TEST(PrintUnsupported, CopiesUnknownDirectivesAndHandlesDubiousOnes) {
  ExpectRows(kOddRows);
}

// %n must never store, and must take its pointer so the next conversion
// reads its own argument.
TEST(PrintUnsupported, CountDirectiveStoresNothingAndKeepsArgumentsInStep) {
  // The start values are negative and therefore differ from the counts 2, 4 and 6 that a storing
  // %n would write. The three widths check that no length modifier brings the store back.
  int count = -77;
  signed char small_count = -7;
  long long long_count = -777;
  char buffer[64];
  // The two pointers come before "ef" in the argument list. If a %n left its pointer unread, %s
  // would take the address of a counter as its text.
  int length = omek_snprintf(buffer, sizeof buffer, "ab%ncd%hhn%s%lln|%d", &count, &small_count,
                             "ef", &long_count, 9);
  EXPECT_STREQ(buffer, "abcdef|9");
  EXPECT_EQ(length, 8);
  EXPECT_EQ(count, -77);
  EXPECT_EQ(small_count, -7);
  EXPECT_EQ(long_count, -777);
}

// ---------------------------------------------------------------------------
// Buffers

struct CutCase {
  const char* label;
  // Counts the terminator too and must be at least 1, since the test expects a terminated buffer.
  size_t size;
  const char* expected;  // the buffer's contents up to its terminator
  // Written out by hand rather than taken from `expected`, which holds the cut text and is mostly
  // shorter.
  int expected_length;   // the result: the full output's length
  FormatCall call;
};

// The lambda's parameter is called `capacity` because `size` is a parameter of the macro: the
// preprocessor would replace that name inside the lambda by the row's number and the declaration
// would not compile.
#define CUT(label, size, expected, expected_length, format, ...)                    \
  CutCase {                                                                         \
    label, size, expected, expected_length, [](Impl, char* buffer, size_t capacity) { \
      return omek_snprintf(buffer, capacity, format __VA_OPT__(, ) __VA_ARGS__);    \
    }                                                                               \
  }

// The sizes are chosen so that the cut falls in a different part of the output: digits, padding on
// either side, exponent, zeros from a precision, or plain text after a directive. "%e" of
// 12345.678 is "1.234568e+04", 12 characters, of which a size of 10 keeps nine and the terminator.
const CutCase kCutRows[] = {
    CUT("plenty of room", 16, "12345", 5, "%d", 12345),
    CUT("text and terminator fill the buffer", 6, "12345", 5, "%d", 12345),
    CUT("one byte short drops the last character", 5, "1234", 5, "%d", 12345),
    CUT("one byte holds only the terminator", 1, "", 5, "%d", 12345),
    CUT("padding is cut", 4, "   ", 8, "%8d", 1),
    CUT("left padding past the end is counted", 3, "1 ", 8, "%-8d", 1),
    CUT("exponent is cut", 10, "1.234568e", 12, "%e", 12345.678),
    CUT("string is cut", 3, "he", 5, "%s", "hello"),
    CUT("zeros from a precision are cut", 8, "0000000", 100, "%.*d", 100, 1),
    CUT("zeros past the ninth digit are cut", 6, "0.100", 22, "%.20f", 0.1),
    CUT("text after the cut is still counted", 4, "abc", 9, "abc%sxyz", "def"),
    CUT("pointer is cut", 5, "0000", 8, "%p", reinterpret_cast<void*>(uintptr_t{0x1f})),
};

// Complements the half-size pass of ExpectRows, which always cuts near the middle, with cuts at
// chosen places, including the exact fit of 6 bytes for "12345" and the loss of one character at
// 5.
TEST(PrintBuffer, StopsAtTheSizeAndReturnsTheFullLength) {
  for (const CutCase& row : kCutRows) {
    SCOPED_TRACE(row.label);
    BufferResult result = RunIntoBuffer(row.call, Impl::Omek, row.size);
    EXPECT_EQ(result.text, row.expected);
    EXPECT_EQ(result.length, row.expected_length);
    EXPECT_TRUE(result.terminated);
    EXPECT_TRUE(result.guard_intact);
  }
}

// With no room even for a terminator, code that computed size - 1 without checking would wrap to a
// huge limit and write the whole text; the unchanged guard bytes rule that out. "abc-00042" has 9
// characters.
TEST(PrintBuffer, SizeZeroWritesNothingAndReturnsTheFullLength) {
  char buffer[kGuardSize];
  std::memset(buffer, kGuard, sizeof buffer);
  EXPECT_EQ(omek_snprintf(buffer, 0, "%s-%05d", "abc", 42), 9);
  EXPECT_TRUE(std::all_of(buffer, buffer + sizeof buffer, [](char c) { return c == kGuard; }));
  EXPECT_EQ(omek_snprintf(nullptr, 0, "%s-%05d", "abc", 42), 9);
}

// The non-zero size matters: the decision not to write must come from the null pointer, not from
// the size alone.
TEST(PrintBuffer, NullBufferIsOnlyMeasuredWhateverTheSize) {
  EXPECT_EQ(omek_snprintf(nullptr, 100, "%d", 12345), 5);
}

TEST(PrintBuffer, NulFromCharacterIsStoredAndCounted) {
  char buffer[8];
  std::memset(buffer, kGuard, sizeof buffer);
  // The 0 is printed by %c as a real character, so the result counts three characters and the 'b'
  // behind it must still be stored.
  int length = omek_snprintf(buffer, sizeof buffer, "a%cb", 0);
  EXPECT_EQ(length, 3);
  // Both strings are built with an explicit length, as a comparison of C strings would stop at the
  // first NUL and miss the 'b' and the terminator at index 3.
  EXPECT_EQ(std::string(buffer, 4), std::string("a\0b\0", 4));
  EXPECT_EQ(buffer[4], kGuard);
}

// A null format must not be dereferenced. Reached through a variable so the
// compiler does not flag the call itself.
TEST(PrintBuffer, NullFormatGivesAnEmptyString) {
  const char* volatile format = nullptr;
  char buffer[4];
  std::memset(buffer, kGuard, sizeof buffer);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The buffer is still terminated although nothing is produced: index 0 becomes NUL and index 1
  // keeps its guard value.
  EXPECT_EQ(omek_snprintf(buffer, sizeof buffer, format), 0);
#pragma GCC diagnostic pop
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], kGuard);
}

// ---------------------------------------------------------------------------
// The core with an output function

struct Collected {
  // A std::string keeps embedded NULs, which a char array read as a C string would lose.
  std::string text;
  // Characters received, to be compared with the returned length.
  int calls = 0;
};

// Matches OmekPrintOutput. The context must point to a live Collected for the whole formatting
// call; it is passed through untyped, so the compiler cannot check it.
void Collect(char c, void* context) {
  Collected* collected = static_cast<Collected*>(context);
  collected->text.push_back(c);
  collected->calls++;
}

// Turns in-place arguments into the va_list that omek_print_format takes. The attribute makes the
// compiler check the arguments against the format, which it could not do through a plain variadic
// function.
__attribute__((format(printf, 3, 4))) int FormatThrough(OmekPrintOutput output, void* context,
                                                        const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The list must be ended here even though the formatter works on a copy, because va_start and
  // va_end have to pair up in the same function.
  int length = omek_print_format(output, context, format, args);
  va_end(args);
  return length;
}

TEST(PrintCore, HandsEveryCharacterToTheOutputInOrderWithoutATerminator) {
  Collected collected;
  // The 13 characters are x, NUL and y, five for the padded "ab", a bar, three for "7" with its
  // padding, and the last bar. A fourteenth call would be a terminator that the core must not
  // send.
  int length = FormatThrough(Collect, &collected, "x%cy%5s|%-3d|", 0, "ab", 7);
  EXPECT_EQ(collected.text, std::string("x\0y   ab|7  |", 13));
  EXPECT_EQ(collected.calls, 13);
  EXPECT_EQ(length, 13);
}

TEST(PrintCore, MeasuresWithoutAnOutputFunction) {
  // "pi=" is 3 characters and "0003.142" is 8, which makes 11; the null context is never used as
  // there is no function to receive it.
  EXPECT_EQ(FormatThrough(nullptr, nullptr, "%s=%08.3f", "pi", 3.14159), 11);
}

// A caller may measure and then format with the same va_list: the formatter
// works on a copy and leaves the caller's list where it was.
__attribute__((format(printf, 1, 2))) std::string MeasureThenFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int measured = omek_vsnprintf(nullptr, 0, format, args);
  // One extra byte for the terminator, which the second call writes into the string's own storage.
  // The '?' filling makes characters that were not written visible in the result.
  std::string text(static_cast<size_t>(measured) + 1, '?');
  int written = omek_vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  // An EXPECT rather than an ASSERT, which could not be used in a function that returns a value.
  EXPECT_EQ(written, measured);
  // Drops the place of the terminator, so that the text compares equal to a plain literal.
  text.resize(static_cast<size_t>(written));
  return text;
}

TEST(PrintCore, LeavesTheCallersArgumentListUnadvanced) {
  // The arguments differ in size and kind, so a list advanced by the measuring call would make the
  // second pass read unrelated values and the text would not match.
  EXPECT_EQ(MeasureThenFormat("%s %d %.2f %lld %p", "args", 12, 2.5, -(1ll << 40),
                              reinterpret_cast<void*>(uintptr_t{0xabc})),
            "args 12 2.50 -1099511627776 00000ABC");
}

}  // namespace
