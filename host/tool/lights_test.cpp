// velkor-host lights: its command line and the records it makes of it,
// checked with the device's own record check.
#include "lights.h"

#include <gtest/gtest.h>

#include "status_lights_command.h"

using namespace velkor::host::tool;

namespace {

using Args = std::vector<std::string>;

// One accepted command line with all it must yield: the records in sending order, the text shown
// to the user and the keep flag.
struct GoodCase {
  const char* label;
  Args args;
  std::vector<LightsRecord> records;
  std::string description;
  bool keep;
};

// The rows pin the byte layout. A preset record is 0, the preset's number, then blue, green, red
// and 255, so "static #102030" gives 0, 1, 0x30, 0x20, 0x10, 255. A brightness record is 1, the
// percentage and four zeros. Brightness 0 still yields a record, so it must stay distinct from no
// --brightness at all.
TEST(LightsCommandLine, BecomesTheRecordsTheDeviceTakes) {
  const GoodCase cases[] = {
      {"a named preset and colour", {"blink", "red"}, {{0, 4, 0, 0, 255, 255}}, "blink #ff0000", false},
      {"hex colour with a hash", {"static", "#102030"}, {{0, 1, 0x30, 0x20, 0x10, 255}}, "static #102030", false},
      {"hex colour without, upper case", {"fade", "A0b0C0"}, {{0, 2, 0xc0, 0xb0, 0xa0, 255}}, "fade #a0b0c0", false},
      {"default colour is white", {"notification"}, {{0, 5, 255, 255, 255, 255}}, "notification #ffffff", false},
      {"off is black", {"off"}, {{0, 0, 0, 0, 0, 255}}, "off #000000", false},
      {"a preset by number", {"3"}, {{0, 3, 255, 255, 255, 255}}, "rainbow #ffffff", false},
      {"brightness goes first",
       {"--brightness", "40", "static", "orange"},
       {{1, 40, 0, 0, 0, 0}, {0, 1, 0, 165, 255, 255}},
       "static #ffa500 at 40 %",
       false},
      {"brightness 0 and keep", {"blink", "blue", "--brightness", "0", "--keep"},
       {{1, 0, 0, 0, 0, 0}, {0, 4, 255, 0, 0, 255}}, "blink #0000ff at 0 %", true},
      {"brightness 100", {"static", "--brightness", "100"}, {{1, 100, 0, 0, 0, 0}, {0, 1, 255, 255, 255, 255}},
       "static #ffffff at 100 %", false},
  };
  for (const GoodCase& c : cases) {
    // The rows share the assertions below, so the label is what tells which row a failure belongs
    // to.
    SCOPED_TRACE(c.label);
    Parsed<LightsOptions> p = parse_lights_options(c.args);
    // A refused command line ends the whole test here, with the parser's text printed, because the
    // checks below need options from a successful parse. The EXPECT checks further down let the
    // remaining rows run.
    ASSERT_EQ(p.action, Parsed<LightsOptions>::Action::kRun) << p.text;
    std::vector<LightsRecord> records = lights_records(p.options);
    EXPECT_EQ(records, c.records);
    // Comparing bytes only shows that the encoder matches this table. Passing each record to the
    // device's parser also catches a table and encoder that agree on something the device would
    // refuse.
    for (const LightsRecord& r : records) {
      StatusLightsCommand command;
      EXPECT_EQ(status_lights_command_parse(r.data(), r.size(), &command), StatusLightsCommandParseOk);
    }
    EXPECT_EQ(describe_lights(p.options), c.description);
    EXPECT_EQ(p.options.keep, c.keep);
  }
}

// A command line that must be refused, with a fragment of the error text that has to name the
// offending word or what is missing.
struct BadCase {
  const char* label;
  Args args;
  const char* message;
};

// Several rows sit just past a limit: 6 follows the highest preset number, 101 the highest
// percentage, and "#12345" is one digit short. The "-1" row also fixes that the word after
// --brightness is read as its value and not as an option of its own, since the message must
// complain about the brightness.
TEST(LightsCommandLine, RefusesWhatTheDeviceCouldNotShow) {
  const BadCase cases[] = {
      {"no preset", {}, "which preset?"},
      {"unknown preset", {"sparkle"}, "'sparkle' is not a preset"},
      {"preset number too high", {"6"}, "'6' is not a preset"},
      {"unknown colour", {"static", "mauve"}, "'mauve' is not a colour"},
      {"short hex", {"static", "#12345"}, "'#12345' is not a colour"},
      {"bad hex digit", {"static", "12345g"}, "'12345g' is not a colour"},
      {"three words", {"static", "red", "blue"}, "unexpected 'blue'"},
      {"brightness above 100", {"static", "--brightness", "101"}, "'101' is not a brightness"},
      {"negative brightness", {"static", "--brightness", "-1"}, "'-1' is not a brightness"},
      {"brightness with a fraction", {"static", "--brightness", "5.5"}, "'5.5' is not a brightness"},
      {"brightness without a value", {"static", "--brightness"}, "--brightness needs a percentage"},
      {"unknown option", {"static", "--loud"}, "unknown option '--loud'"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.label);
    Parsed<LightsOptions> p = parse_lights_options(c.args);
    ASSERT_EQ(p.action, Parsed<LightsOptions>::Action::kError);
    // Only the fragment is searched for, so the text around it can change without breaking the
    // rows.
    EXPECT_NE(p.text.find(c.message), std::string::npos) << p.text;
  }
}

// The preset ahead of --help makes sure that help is still given when the command line would
// otherwise run. A new preset or option has to be added to the word list by hand.
TEST(LightsCommandLine, HelpNamesEveryPresetAndOption) {
  Parsed<LightsOptions> p = parse_lights_options(Args{"static", "--help"});
  ASSERT_EQ(p.action, Parsed<LightsOptions>::Action::kHelp);
  for (const char* word : {"off", "static", "fade", "rainbow", "blink", "notification", "--brightness", "--keep"})
    EXPECT_NE(p.text.find(word), std::string::npos) << word;
}

}  // namespace
