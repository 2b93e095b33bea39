// Channel identifiers, frame classification and the host's frame dump.
#include "link_frame.h"

#include <gtest/gtest.h>

#include <cstring>

namespace velkor::host {
namespace {

// Covers both ways of failing: "11" and "255" are numbers beyond the last channel and "4096" has
// too many digits, while "-1", "4x" and "Clii" are not numbers and match no name either.
TEST(LinkFrame, ChannelsParseFromNumbersAndNamesOnly) {
  struct Row {
    const char* text;
    std::optional<Channel> expected;
  };
  const Row rows[] = {
      {"0", Channel::kInput},   {"4", Channel::kCli},        {"10", Channel::kDebug},   {"cli", Channel::kCli},
      {"CLI", Channel::kCli},   {"WifiData", Channel::kWifiData}, {"slinfo", Channel::kSlInfo},
      {"11", std::nullopt},     {"255", std::nullopt},       {"4096", std::nullopt},    {"", std::nullopt},
      {"-1", std::nullopt},     {"4x", std::nullopt},        {"Clii", std::nullopt},    {"meta", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_channel(row.text), row.expected);
  }
}

TEST(LinkFrame, ChannelNumbersAndNamesAgreeWithTheFirmwareTable) {
  // The literal 11 pins the channel count, so a change to the firmware's enum shows up here.
  for (unsigned n = 0; n < 11; ++n) {
    auto channel = channel_from_number(n);
    ASSERT_TRUE(channel.has_value());
    EXPECT_EQ(channel_number(*channel), n);
    EXPECT_EQ(channel_name(*channel), intercom_channel_names[n]);
    EXPECT_EQ(parse_channel(channel_name(*channel)), channel);
  }
  EXPECT_FALSE(channel_from_number(11).has_value());
  EXPECT_EQ(channel_name(static_cast<Channel>(11)), "?");  // never indexes past the table
  EXPECT_EQ(channel_name(static_cast<Channel>(200)), "?");
}

// The heartbeat is given kMatter on purpose: its channel byte must come out as 0, not as 8.
TEST(LinkFrame, MetaPayloadsEncodeTypeThenChannel) {
  auto ready = encode_meta({MetaType::kChannelReady, Channel::kMatter});
  EXPECT_EQ(ready[0], 0);
  EXPECT_EQ(ready[1], 8);
  auto heartbeat = encode_meta({MetaType::kHeartbeat, Channel::kMatter});
  EXPECT_EQ(heartbeat[0], 1);
  EXPECT_EQ(heartbeat[1], 0);
}

TEST(LinkFrame, ClassifiesServiceAndMetaFrames) {
  IntercomFrame frame{};
  intercom_build_frame(&frame, IntercomChannelIdTlsCrypto, "xyz", 3);
  auto kind = classify_frame(frame);
  auto* data = std::get_if<DataFrame>(&kind);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->channel, Channel::kTlsCrypto);
  EXPECT_EQ(data->payload.size(), 3u);
  // Equal addresses show that the payload is a view into the frame and not a copy, so it lasts
  // only as long as the frame keeps its contents.
  EXPECT_EQ(data->payload.data(), frame.data);

  auto payload = encode_meta({MetaType::kChannelReady, Channel::kSlInfo});
  intercom_build_frame(&frame, IntercomChannelIdMax, payload.data(), payload.size());
  kind = classify_frame(frame);
  auto* meta = std::get_if<MetaFrame>(&kind);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->type, MetaType::kChannelReady);
  EXPECT_EQ(meta->channel, Channel::kSlInfo);

  // The flipped bit turns type 0 into 1, which would read as a heartbeat; the stale check must
  // make the frame corrupt before its type is looked at.
  frame.data[0] ^= 1;  // now a wrong check
  kind = classify_frame(frame);
  auto* bad = std::get_if<BadFrame>(&kind);
  ASSERT_NE(bad, nullptr);
  EXPECT_TRUE(bad->corrupt);
}

TEST(LinkFrame, DumpListsEveryPayloadByteThirtyTwoToALine) {
  IntercomFrame frame;
  // The zeros give the bytes after "abc" known values, which the expected text relies on.
  std::memset(&frame, 0, sizeof frame);
  intercom_build_frame(&frame, IntercomChannelIdCli, "abc", 3);
  // These bytes are changed after the frame was built, so the stored check no longer covers them.
  // That does not matter here, as dump_frame prints the check without verifying it.
  frame.data[32] = 0x7F;
  frame.data[1018] = 0xEE;
  std::string dump = dump_frame(frame);
  // The 40 characters are 26 of header and 14 of data, five bytes without the last space.
  EXPECT_EQ(dump.substr(0, 40), "chan : 4\nsize : 3\ndata : \n61 62 63 00 00");
  // Line 2 of the data starts with payload byte 32.
  size_t second = dump.find('\n', dump.find("61 62 63")) + 1;
  EXPECT_EQ(dump.substr(second, 3), "7F ");
  const std::string tail = "00 EE \ncheck: 0x8461\n";
  EXPECT_EQ(dump.substr(dump.size() - tail.size()), tail);
  // 3 header lines, 32 data lines (31 of 32 bytes, one of 27), the check.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 3 + 32 + 1);
  // The sum is 26 + 3057 + 31 + 15 = 3129 characters; the 31 are the breaks between the 32 data
  // lines.
  EXPECT_EQ(dump.size(), std::string("chan : 4\nsize : 3\ndata : \n").size() + 1019 * 3 + 31 +
                             std::string("\ncheck: 0x8461\n").size());
}

}  // namespace
}  // namespace velkor::host
