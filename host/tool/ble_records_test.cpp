// ble serve's value lines (what a person types, or a pipe sends) and how
// the device's records are shown: every form with its good and bad values,
// the capacity rule of values sized by their first value, the status line
// from a status payload, the rendering of the phone's writes, and the line
// splitting of standard input.
#include "ble_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velkor::host::tool::ble_parse_value_line;
using velkor::host::tool::ble_render_value;
using velkor::host::tool::ble_status_line;
using velkor::host::tool::ble_value_help;
using velkor::host::tool::ble_value_slot;
using velkor::host::tool::BleInitValues;
using velkor::host::tool::BleLineSplitter;
using velkor::host::tool::BleValueLine;
using Kind = BleValueLine::Kind;
using Bytes = std::vector<uint8_t>;

// Runs each line through ble_parse_value_line with one set of Init values. Hardware and software
// keep their one-byte defaults, which is why "hardware 2" passes and "software 22" fails.
TEST(BleValueLines, EachFormTakesItsValuesAndRefusesOthersWithOneClearLine) {
  BleInitValues init;
  init.name = "Kitchen";  // 7 bytes: the name's capacity
  // Four bytes, so the five of "SN-12" are one too many.
  init.serial = "SN-1";
  struct Case {
    std::string line;
    Kind kind;
    uint16_t service, index;  // kUpdate
    Bytes value;              // kUpdate
    std::string error;        // kError: a part of the message
  };
  // One byte over the UART limit, paired with a text of exactly 237 to pin both sides of the
  // boundary.
  const std::string long_text(238, 'x');
  const std::string longest_text(237, 'x');
  // For kUpdate the service, index and bytes are compared; for kError only part of the message,
  // and the zeros in those rows are fillers. The two "uart-tx" rows with blanks show that one
  // blank ends the word and a second belongs to the text, while numbers ignore both.
  const Case cases[] = {
      {"", Kind::kNothing, 0, 0, {}, ""},
      {"   \t", Kind::kNothing, 0, 0, {}, ""},
      {"# a comment", Kind::kNothing, 0, 0, {}, ""},
      {"help", Kind::kHelp, 0, 0, {}, ""},
      {"battery 87", Kind::kUpdate, 3, 0, {87}, ""},
      {"battery 0", Kind::kUpdate, 3, 0, {0}, ""},
      {"  battery   100  \r", Kind::kUpdate, 3, 0, {100}, ""},
      {"battery 101", Kind::kError, 0, 0, {}, "battery takes a whole number from 0 to 100"},
      {"battery -1", Kind::kError, 0, 0, {}, "battery takes a whole number from 0 to 100"},
      {"battery 0x10", Kind::kError, 0, 0, {}, "battery takes a whole number from 0 to 100"},
      {"battery", Kind::kError, 0, 0, {}, "battery takes a whole number from 0 to 100"},
      {"battery 8 7", Kind::kError, 0, 0, {}, "battery takes a whole number"},
      {"battery-status 01 02 03", Kind::kUpdate, 3, 1, {1, 2, 3}, ""},
      {"battery-status 010203", Kind::kUpdate, 3, 1, {1, 2, 3}, ""},
      {"battery-status 0102", Kind::kError, 0, 0, {}, "battery-status takes exactly 3 bytes in hexadecimal"},
      {"uart-tx hello world", Kind::kUpdate, 4, 1, Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, ""},
      {"uart-tx  two", Kind::kUpdate, 4, 1, Bytes{' ', 't', 'w', 'o'}, ""},
      {"uart-tx " + longest_text, Kind::kUpdate, 4, 1, Bytes(237, 'x'), ""},
      {"uart-tx " + long_text, Kind::kError, 0, 0, {}, "uart-tx takes 1 to 237 bytes of text"},
      {"uart-tx", Kind::kError, 0, 0, {}, "uart-tx takes 1 to 237 bytes of text"},
      {"uart-cnt 4294967295", Kind::kUpdate, 4, 2, {0xFF, 0xFF, 0xFF, 0xFF}, ""},
      {"uart-cnt 0x0102", Kind::kUpdate, 4, 2, {2, 1, 0, 0}, ""},
      {"uart-cnt 4294967296", Kind::kError, 0, 0, {}, "uart-cnt takes a number from 0 to 4294967295"},
      {"uart-rx hi", Kind::kError, 0, 0, {}, "uart-rx is written by the phone"},
      {"hm10-tx 0a:1B:ff", Kind::kUpdate, 5, 1, {0x0A, 0x1B, 0xFF}, ""},
      {"hm10-tx 0a1", Kind::kError, 0, 0, {}, "hm10-tx takes 1 to 237 bytes in hexadecimal"},
      {"hm10-tx 0g", Kind::kError, 0, 0, {}, "hm10-tx takes 1 to 237 bytes in hexadecimal"},
      {"hm10-tx 0 a", Kind::kError, 0, 0, {}, "in hexadecimal"},
      {"hm10-rx 00", Kind::kUpdate, 5, 0, {0}, ""},
      {"name Kitchen", Kind::kUpdate, 0, 0, Bytes{'K', 'i', 't', 'c', 'h', 'e', 'n'}, ""},
      {"name Den", Kind::kUpdate, 0, 0, Bytes{'D', 'e', 'n'}, ""},
      {"name Kitchens", Kind::kError, 0, 0, {}, "name takes 1 to 7 bytes of text (the length of its first value)"},
      {"serial SN-12", Kind::kError, 0, 0, {}, "serial takes 1 to 4 bytes"},
      {"hardware 2", Kind::kUpdate, 2, 1, {'2'}, ""},
      {"software 22", Kind::kError, 0, 0, {}, "software takes 1 byte of text (the length of its first value)"},
      {"appearance 0x0341", Kind::kUpdate, 0, 1, {0x41, 0x03}, ""},
      {"appearance 65536", Kind::kError, 0, 0, {}, "appearance takes a number from 0 to 65535"},
      {"service-changed 1 65535", Kind::kUpdate, 1, 0, {1, 0, 0xFF, 0xFF}, ""},
      {"service-changed 0x10 0x20", Kind::kUpdate, 1, 0, {0x10, 0, 0x20, 0}, ""},
      {"service-changed 9 8", Kind::kError, 0, 0, {}, "FIRST not above LAST"},
      {"service-changed 0 8", Kind::kError, 0, 0, {}, "from 1 to 65535"},
      {"service-changed 8", Kind::kError, 0, 0, {}, "two handles"},
      {"sparkle 1", Kind::kError, 0, 0, {}, "unknown value 'sparkle' (help lists the values)"},
      {"Battery 87", Kind::kError, 0, 0, {}, "unknown value 'Battery'"},
      {std::string("\x1b[2Jx 1"), Kind::kError, 0, 0, {}, "unknown value '?[2Jx'"},
      {"help me", Kind::kError, 0, 0, {}, "unknown value 'help'"},
  };
  for (const Case& c : cases) {
    // Names the failing row; the cut keeps the 238-byte case from filling the output.
    SCOPED_TRACE(c.line.substr(0, 40));
    BleValueLine r = ble_parse_value_line(c.line, init);
    // Fatal on a mismatch, since slot is null unless the line is an update. The parser's own error
    // is printed to show why it refused.
    ASSERT_EQ(int(r.kind), int(c.kind)) << r.error;
    if (c.kind == Kind::kUpdate) {
      ASSERT_NE(r.slot, nullptr);
      EXPECT_EQ(r.slot->service, c.service);
      EXPECT_EQ(r.slot->index, c.index);
      EXPECT_EQ(r.value, c.value);
    }
    if (c.kind == Kind::kError) {
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
      // The error is printed as a single line, so it must not contain a newline.
      EXPECT_EQ(r.error.find('\n'), std::string::npos);
    }
  }
}

// Checks the help against the table: the twelve words the host sets are there and the one it does
// not set is missing.
TEST(BleValueLines, HelpListsEveryValueTheHostSetsWithItsCapacity) {
  BleInitValues init;
  init.name = "Kitchen";
  std::string help = ble_value_help(init);
  // Each word is searched with two blanks before and one after it, so the row of battery-status
  // can't stand in for a missing battery.
  for (const char* word : {"name", "appearance", "service-changed", "serial", "hardware", "software", "battery",
                           "battery-status", "uart-tx", "uart-cnt", "hm10-rx", "hm10-tx"})
    EXPECT_NE(help.find(std::string("  ") + word + " "), std::string::npos) << word;
  EXPECT_EQ(help.find("uart-rx"), std::string::npos);
  // The capacity comes from the 7 bytes of "Kitchen", not from the default name.
  EXPECT_NE(help.find("the device name (advertised), up to 7 bytes"), std::string::npos) << help;
}

// Covers the peer's address when present, absent, unterminated and unprintable, plus an unknown
// status and a short payload.
TEST(BleRecords, StatusLineShowsThePeerOnlyWhenThereIsOneAndNeverRawBytes) {
  auto payload = [](uint8_t status, const std::string& address) {
    // One status byte and 18 for the address; the zero fill supplies the NUL after a shorter text.
    // An address passed in must fit in those 18 bytes.
    Bytes p(19, 0);
    p[0] = status;
    std::copy(address.begin(), address.end(), p.begin() + 1);
    return p;
  };
  EXPECT_EQ(ble_status_line(payload(5, "C1:22:33:44:55:66")), "status connected C1:22:33:44:55:66");
  EXPECT_EQ(ble_status_line(payload(3, "")), "status advertising");
  // 9 lies beyond the named states, so ble_status_text answers "status 9" and the line puts its
  // own "status" in front.
  EXPECT_EQ(ble_status_line(payload(9, "")), "status status 9");
  // No NUL in the 18 bytes: at most 17 characters are read.
  EXPECT_EQ(ble_status_line(payload(4, std::string(18, 'A'))), "status connectable " + std::string(17, 'A'));
  // The escape byte becomes '?', while the printable rest stays.
  EXPECT_EQ(ble_status_line(payload(5, "\x1b[2J")), "status connected ?[2J");
  // One byte short of a full payload gives an empty line instead of a partial one.
  EXPECT_EQ(ble_status_line(Bytes(18, 0)), "");
}

// Looks slots up by service and index, as a phone's write would arrive, and renders values of a
// text, a number and a hexadecimal form.
TEST(BleRecords, PhoneWritesShowHexAndTextOrTheNumber) {
  const auto* rx = ble_value_slot(4, 0);
  const auto* cnt = ble_value_slot(4, 2);
  const auto* hm10 = ble_value_slot(5, 0);
  // The slots are dereferenced below, so a failed lookup has to end the test here.
  ASSERT_TRUE(rx && cnt && hm10);
  EXPECT_STREQ(rx->word, "uart-rx");
  EXPECT_EQ(ble_render_value(*rx, Bytes{'h', 'i'}), "6869 \"hi\"");
  // Quote and backslash get a backslash, the other three bytes become \x escapes; the expected
  // string doubles each backslash for C++.
  EXPECT_EQ(ble_render_value(*rx, Bytes{'"', '\\', 0, 0x7F, '\n'}), "225C007F0A \"\\\"\\\\\\x00\\x7F\\x0A\"");
  EXPECT_EQ(ble_render_value(*cnt, Bytes{42, 0, 0, 0}), "2A000000 (42)");
  // One byte is not the counter's four, so no number is shown.
  EXPECT_EQ(ble_render_value(*cnt, Bytes{42}), "2A");
  EXPECT_EQ(ble_render_value(*hm10, Bytes{0xFF}), "FF \"\\xFF\"");
  // Without the marker an empty write would print as nothing.
  EXPECT_EQ(ble_render_value(*hm10, Bytes{}), "(empty)");
  // Service 6 is past the last one, and service 1 has only index 0.
  EXPECT_EQ(ble_value_slot(6, 0), nullptr);
  EXPECT_EQ(ble_value_slot(1, 1), nullptr);
}

// Feeds one splitter in awkward chunks and checks both what it delivers and how it numbers the
// lines.
TEST(BleRecords, StandardInputIsSplitIntoBoundedLines) {
  std::vector<std::pair<size_t, std::string>> lines;
  std::vector<size_t> too_long;
  // The line is copied because the view ends with the callback, when the splitter clears its
  // buffer.
  BleLineSplitter split([&](size_t n, std::string_view l) { lines.emplace_back(n, std::string(l)); },
                        [&](size_t n) { too_long.push_back(n); });
  split.feed("battery 8");
  split.feed("7\nuart-tx a\n\n");
  split.feed(std::string(BleLineSplitter::kMaxLine + 1, 'x'));
  // The ten bytes still belong to the dropped line and must neither be delivered nor reported
  // again. The newline ends the dropping, and "last" waits for finish.
  split.feed(std::string(10, 'y') + "\nlast");
  split.finish();
  // Number 3 is an empty line, which is delivered like the others; 4 is missing because it was
  // dropped, yet it still counts, so "last" is 5.
  const std::vector<std::pair<size_t, std::string>> expected = {
      {1, "battery 87"}, {2, "uart-tx a"}, {3, ""}, {5, "last"}};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(too_long, std::vector<size_t>{4});
  // A line of exactly the limit is kept.
  lines.clear();
  // The splitter goes on working after finish. The newline is not part of the length, so 4096
  // bytes before it just fit.
  split.feed(std::string(BleLineSplitter::kMaxLine, 'z') + "\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second.size(), BleLineSplitter::kMaxLine);
}

}  // namespace
