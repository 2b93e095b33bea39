// Channel-4 records: what is accepted, what is refused and why.
#include "cli_intercom_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the parse table. The type and payload fields are compared only when the expected
// error is Ok, so refused rows fill them with placeholders.
struct ParseCase {
  const char* name;
  std::vector<uint8_t> bytes;
  CliIntercomRecordError error;
  CliIntercomMessageType type;
  std::string payload;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failures
// instead of a raw dump of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
class CliRecordParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CliRecordParseTest, Parses) {
  const ParseCase& c = GetParam();
  // Starts with values no successful parse can produce, since 99 is above the 63 that six length
  // bits can hold. A write on a refusal would therefore show.
  CliIntercomRecord r{CliIntercomMessageTypeMAX, nullptr, 99};
  CliIntercomRecordError e = cli_intercom_record_parse(c.bytes.data(), c.bytes.size(), &r);
  EXPECT_EQ(e, c.error) << cli_intercom_record_error_text(e);
  if (c.error == CliIntercomRecordOk) {
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.payload), r.length), c.payload);
  } else {
    EXPECT_EQ(r.length, 99u);  // untouched
  }
}

// Each refused row breaks one rule. For example, 0x83 announces three payload bytes, so the record
// should be four bytes long but has three. The lambda turns the row names into test names, so they
// must be unique and contain only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Records, CliRecordParseTest,
    ::testing::Values(
        ParseCase{"Spawn", {0x00}, CliIntercomRecordOk, CliIntercomMessageTypeSpawn, ""},
        ParseCase{"Disconnect", {0x40}, CliIntercomRecordOk, CliIntercomMessageTypeDisconnect, ""},
        ParseCase{"Data", {0x82, 'h', 'i'}, CliIntercomRecordOk, CliIntercomMessageTypeData, "hi"},
        ParseCase{"Empty", {}, CliIntercomRecordErrorEmpty, CliIntercomMessageTypeMAX, ""},
        ParseCase{"LengthLongerThanRecord", {0x83, 'h', 'i'}, CliIntercomRecordErrorLength, CliIntercomMessageTypeMAX, ""},
        ParseCase{"RecordLongerThanLength", {0x81, 'h', 'i'}, CliIntercomRecordErrorLength, CliIntercomMessageTypeMAX, ""},
        ParseCase{"TypeThree", {0xC0}, CliIntercomRecordErrorType, CliIntercomMessageTypeMAX, ""},
        ParseCase{"SpawnWithPayload", {0x01, 'x'}, CliIntercomRecordErrorUnexpectedData, CliIntercomMessageTypeMAX, ""},
        ParseCase{"DataWithoutPayload", {0x80}, CliIntercomRecordErrorEmptyData, CliIntercomMessageTypeMAX, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliRecordBuild, RoundTripsAndRefusesWhatCannotBeARecord) {
  uint8_t out[CLI_INTERCOM_MAX_RECORD];
  std::string text(63, 'z');
  // The largest record: 63 payload bytes plus the status byte 0xBF fill the buffer exactly.
  ASSERT_EQ(cli_intercom_record_build(CliIntercomMessageTypeData, text.data(), 63, out), 64u);
  CliIntercomRecord r;
  ASSERT_EQ(cli_intercom_record_parse(out, 64, &r), CliIntercomRecordOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.payload), r.length), text);
  // A length of 64 does not fit in six bits. Combined with Data's 0x80 it would give 0xC0, which
  // reads as type 3 with length 0, so the builder has to refuse it.
  EXPECT_EQ(cli_intercom_record_build(CliIntercomMessageTypeData, text.data(), 64, out), 0u);
  EXPECT_EQ(cli_intercom_record_build(CliIntercomMessageTypeData, nullptr, 0, out), 0u);
  EXPECT_EQ(cli_intercom_record_build(CliIntercomMessageTypeSpawn, "x", 1, out), 0u);
  EXPECT_EQ(cli_intercom_record_build(CliIntercomMessageTypeMAX, nullptr, 0, out), 0u);
  EXPECT_EQ(cli_intercom_record_build(CliIntercomMessageTypeDisconnect, nullptr, 0, out), 1u);
  // Type 1 shifted left by six. The buffer still held 0xBF from the first build, so this also
  // shows that the status byte was written.
  EXPECT_EQ(out[0], 0x40);
}

}  // namespace
