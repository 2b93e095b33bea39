// velkor-host input watch: the line printed for each channel-0 record.
#include "input_watch.h"

#include <gtest/gtest.h>

#include <vector>

using velkor::host::tool::format_input_event;

namespace {

// The record is a vector rather than a fixed array so that rows can hold too few bytes, too many
// or none.
struct Case {
  const char* label;
  std::vector<uint8_t> record;
  const char* line;
};

// Byte 0 selects the device, byte 2 the button or position, and byte 3 the action. The encoder
// reads bytes 2 and 3 as a signed little-endian number: fd ff is 0xfffd, which is -3, and 00 80 is
// the lowest value, -32768.
TEST(InputWatchLine, NamesEveryEventAndShowsWhatItCannotName) {
  const Case cases[] = {
      {"press ok", {0, 0, 0, 0}, "     1.234  button ok press"},
      {"release start, padding ignored", {0, 0x77, 2, 1}, "     1.234  button start release"},
      {"back", {0, 0, 1, 0}, "     1.234  button back press"},
      {"switch kadu", {1, 0, 0, 0}, "     1.234  switch kadu"},
      {"switch settings, byte 3 ignored", {1, 0, 4, 9}, "     1.234  switch settings"},
      {"encoder up", {2, 0, 5, 0}, "     1.234  encoder +5"},
      {"encoder down", {2, 0, 0xfd, 0xff}, "     1.234  encoder -3"},
      {"encoder extremes", {2, 0, 0x00, 0x80}, "     1.234  encoder -32768"},
      {"unknown device", {3, 0, 0, 0}, "     1.234  (unknown device 3)"},
      {"unknown button", {0, 0, 3, 0}, "     1.234  button (unknown button 3 action 0)"},
      {"unknown action", {0, 0, 1, 2}, "     1.234  button (unknown button 1 action 2)"},
      {"unknown position", {1, 0, 5, 0}, "     1.234  switch (unknown position 5)"},
      {"short record", {0, 0, 0}, "     1.234  (record of 3 bytes, expected 4)"},
      {"long record", {0, 0, 0, 0, 0}, "     1.234  (record of 5 bytes, expected 4)"},
      {"empty record", {}, "     1.234  (record of 0 bytes, expected 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(format_input_event(std::chrono::milliseconds(1234), c.record), c.line);
  }
  // 3723005 ms is 3723 s and 5 ms. This checks that the milliseconds keep their leading zeros and
  // that seconds are not broken into minutes or hours.
  EXPECT_EQ(format_input_event(std::chrono::milliseconds(3723005), std::vector<uint8_t>{1, 0, 3, 0}),
            "  3723.005  switch apps");
}

}  // namespace
