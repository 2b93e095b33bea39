// The key parser: byte sequences to key combinations, table of cases.
#include "cli_ansi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct KeyCase {
  // Also becomes the test's name suffix, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  // Built from a literal, so it ends at the first zero byte. A hex escape takes in every hex digit
  // after it: ESC followed by "b" has to be written as two adjacent literals.
  std::string bytes;
  bool timeout_after;  // feed the silence time-out after the bytes
  std::vector<CliKeyCombo> keys;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in KeyCase's namespace;
// without it a failure would show the struct's raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class AnsiParserTest : public ::testing::TestWithParam<KeyCase> {};

// One parser takes the whole byte string, so anything left over from one sequence shows up in the
// keys after it.
TEST_P(AnsiParserTest, Keys) {
  const KeyCase& c = GetParam();
  CliAnsiParser parser;
  cli_ansi_parser_init(&parser);
  std::vector<CliKeyCombo> got;
  for (char ch : c.bytes) {
    CliAnsiParserResult r = cli_ansi_parser_feed(&parser, uint8_t(ch));
    // An unfinished result must be all zero; the OR of the two bytes is zero only when both are.
    if (r.is_done) got.push_back(r.result);
    else EXPECT_EQ(r.result.key | r.result.modifiers, 0);
  }
  if (c.timeout_after) {
    CliAnsiParserResult r = cli_ansi_parser_feed_timeout(&parser);
    if (r.is_done) got.push_back(r.result);
  }
  // Must be an ASSERT: the loop below indexes the expected keys by the number received and would
  // run past their end.
  ASSERT_EQ(got.size(), c.keys.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].modifiers, c.keys[i].modifiers) << "key " << i;
    EXPECT_EQ(got[i].key, c.keys[i].key) << "key " << i;
  }
  // Catches a sequence that is still pending, which the key comparison alone would miss.
  EXPECT_EQ(parser.state, CliAnsiParserStateInitial);
}

// A modifier digit is the mask plus one, with the Shift bit cleared: 5 & ~1 = 4 is Ctrl, 3 gives
// Alt and 9 gives Meta. Letters after a sequence show that it ended exactly at its final byte. In
// the UTF-8 case 0xC3 yields one unrecognized key and 0xA9 nothing, whereas a stray 0x81 yields no
// key at all.
INSTANTIATE_TEST_SUITE_P(
    Sequences, AnsiParserTest,
    ::testing::Values(
        KeyCase{"Printable", "ab", false, {{0, 'a'}, {0, 'b'}}},
        KeyCase{"LoneEscapeNeedsTheTimeout", "\x1b", true, {{0, CliKeyEsc}}},
        KeyCase{"EscapeThenLetterIsAlt", "\x1bx", false, {{CliModKeyAlt, 'x'}}},
        KeyCase{"EscapeEscapeIsEsc", "\x1b\x1b", false, {{0, CliKeyEsc}}},
        KeyCase{"Arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", false,
                {{0, CliKeyUp}, {0, CliKeyDown}, {0, CliKeyRight}, {0, CliKeyLeft}}},
        KeyCase{"HomeEndLetters", "\x1b[H\x1b[F", false, {{0, CliKeyHome}, {0, CliKeyEnd}}},
        KeyCase{"HomeEndTilde", "\x1b[1~\x1b[4~", false, {{0, CliKeyHome}, {0, CliKeyEnd}}},
        KeyCase{"CtrlRight", "\x1b[1;5C", false, {{CliModKeyCtrl, CliKeyRight}}},
        KeyCase{"AltLeft", "\x1b[1;3D", false, {{CliModKeyAlt, CliKeyLeft}}},
        KeyCase{"MetaUp", "\x1b[1;9A", false, {{CliModKeyMeta, CliKeyUp}}},
        KeyCase{"UnknownAfterOne", "\x1b[1x", false, {{0, CliKeyUnrecognized}}},
        // Delete (ESC[3~), F5 (ESC[15~) and a long parameter list are eaten
        // whole: nothing of them turns into typed characters.
        KeyCase{"DeleteKeyConsumedWhole", "\x1b[3~a", false, {{0, CliKeyUnrecognized}, {0, 'a'}}},
        KeyCase{"F5ConsumedWhole", "\x1b[15~b", false, {{0, CliKeyUnrecognized}, {0, 'b'}}},
        KeyCase{"ParametersConsumedWhole", "\x1b[?1;2;3hc", false, {{0, CliKeyUnrecognized}, {0, 'c'}}},
        KeyCase{"ModifiedTildeConsumedWhole", "\x1b[1;5~d", false, {{CliModKeyCtrl, CliKeyUnrecognized}, {0, 'd'}}},
        KeyCase{"Ss3ArrowsOfApplicationCursorMode", "\x1bOA\x1bOB\x1bOC\x1bOD", false,
                {{0, CliKeyUp}, {0, CliKeyDown}, {0, CliKeyRight}, {0, CliKeyLeft}}},
        KeyCase{"Ss3HomeEnd", "\x1bOH\x1bOF", false, {{0, CliKeyHome}, {0, CliKeyEnd}}},
        KeyCase{"Ss3KeypadEnterIsCarriageReturn", "\x1bOM", false, {{0, CliKeyCR}}},
        KeyCase{"Ss3F1ToF4ConsumedWhole", "\x1bOPa\x1bOQ\x1bOR\x1bOS", false,
                {{0, CliKeyUnrecognized}, {0, 'a'}, {0, CliKeyUnrecognized}, {0, CliKeyUnrecognized},
                 {0, CliKeyUnrecognized}}},
        KeyCase{"Ss3WithModifierDigit", "\x1bO5C", false, {{CliModKeyCtrl, CliKeyRight}}},
        KeyCase{"AltShiftOAloneIsAltO", "\x1bO", true, {{CliModKeyAlt, 'O'}}},
        KeyCase{"Utf8CharacterIsOneUnrecognizedKey", "\xc3\xa9\xe2\x82\xacx", false,
                {{0, CliKeyUnrecognized}, {0, CliKeyUnrecognized}, {0, 'x'}}},
        KeyCase{"StrayHighByteIsNeverAKeyOfOurs", "\x81\x86y", false, {{0, 'y'}}},
        KeyCase{"TimeoutMidSequenceDropsIt", "\x1b[1", true, {}},
        // The terminal's answer to a cursor position query is not a key
        // anybody typed; the shell takes its column as the width.
        KeyCase{"CursorPositionReport", "\x1b[24;80Rx", false, {{0, CliKeyCursorReport}, {0, 'x'}}},
        KeyCase{"ReportWithAThirdNumberIsUnrecognized", "\x1b[1;2;3R", false, {{0, CliKeyUnrecognized}}},
        KeyCase{"ReportWithoutAColumnIsUnrecognized", "\x1b[24;R", false, {{0, CliKeyUnrecognized}}},
        KeyCase{"ControlBytesPassThrough", "\x03\x04\x17\r", false,
                {{0, CliKeyETX}, {0, CliKeyEOT}, {0, CliKeyETB}, {0, CliKeyCR}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Separate from KeyCase because CliKeyCombo has no column.
struct ReportCase {
  std::string bytes;
  uint16_t column;
};

// The cap applies after each digit: 12345 becomes 9999, then 9999 * 10 + 6 = 99996 becomes 9999
// again, so a long number cannot wrap the 16-bit field.
TEST(AnsiParserReport, CarriesTheColumnCappedAtFourDigits) {
  for (const ReportCase& c : {ReportCase{"\x1b[24;80R", 80}, ReportCase{"\x1b[1;1R", 1},
                              ReportCase{"\x1b[50;999R", 999}, ReportCase{"\x1b[3;123456R", 9999}}) {
    // Leaves out the ESC byte, so a failure message does not send the terminal a real control
    // sequence.
    SCOPED_TRACE(c.bytes.substr(1));
    CliAnsiParser parser;
    cli_ansi_parser_init(&parser);
    CliAnsiParserResult r{};
    // Only the last result is kept, so the report has to complete exactly on its final "R".
    for (char ch : c.bytes) r = cli_ansi_parser_feed(&parser, uint8_t(ch));
    ASSERT_TRUE(r.is_done);
    EXPECT_EQ(r.result.key, CliKeyCursorReport);
    EXPECT_EQ(r.column, c.column);
  }
}

}  // namespace
