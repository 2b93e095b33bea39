// The monitor's frame lines.
#include "monitor.h"

#include <gtest/gtest.h>

namespace velkor::host::tool {
namespace {

// Builds the frame with the link's own function, so the rows start from a frame with a matching
// checksum.
IntercomFrame frame_of(uint8_t channel, std::vector<uint8_t> payload) {
  IntercomFrame f{};
  intercom_build_frame(&f, IntercomChannelId(channel), payload.data(), payload.size());
  return f;
}

TEST(Monitor, OneLinePerFrameWithTimeChannelSizeAndMeaning) {
  struct Row {
    const char* label;
    long long ms;
    IntercomFrame frame;
    const char* line;
  };
  // One flipped bit in the checksum makes the frame corrupt while its channel and size stay
  // readable, which is why the row still expects channel 4 and 1 byte.
  IntercomFrame bad_check = frame_of(4, {1});
  bad_check.check ^= 1;
  IntercomFrame unknown_channel{};
  unknown_channel.channel_id = 200;
  // Computed after the channel is set, so the checksum matches and the unknown channel is the only
  // thing wrong with the frame.
  unknown_channel.check = intercom_frame_get_checksum(&unknown_channel);
  const Row rows[] = {
      {"service frame", 12345, frame_of(4, {'a', 'b', 'c'}), "    12.345  Cli               3 bytes"},
      {"full frame", 7, frame_of(2, std::vector<uint8_t>(1019)), "     0.007  WifiData       1019 bytes"},
      {"heartbeat", 5000, frame_of(11, {1, 0}), "     5.000  meta              2 bytes  Heartbeat"},
      {"channel ready", 1, frame_of(11, {0, 8}), "     0.001  meta              2 bytes  ChannelReady Matter"},
      {"corrupt", 0, bad_check, "     0.000  channel 4         1 bytes  (Corrupt frame received)"},
      {"unknown channel", 0, unknown_channel,
       "     0.000  channel 200       0 bytes  (Frame on unknown channel 200 received)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Compares the whole line, so column widths and padding count too.
    EXPECT_EQ(format_frame_line(std::chrono::milliseconds(row.ms), row.frame), row.line);
  }
}

}  // namespace
}  // namespace velkor::host::tool
