// Device information in virtual time: the registry gives the 27 properties
// with exactly one marked last, and the host receives them once on channel
// 9 as 259-byte records, each key and value terminated within its field.
#include <cstring>
#include <string>
#include <vector>

#include "device_info.h"
#include "key_services_fixture.h"
#include "sl_info.h"

using velkor::testing::KeyServicesTest;

namespace {

struct Property {
  std::string key, value;
  bool last;
};

// Global because the query callback captures nothing and gets a null context. It holds string
// copies, filled on the firmware side and read by the test body after the runs.
std::vector<Property> queried;

class DeviceInfoTest : public KeyServicesTest {};

// The direct query serves as the reference for the received records, compared index by index, so a
// change of order fails as well.
TEST_F(DeviceInfoTest, TheRegistryAndChannelNineCarryThe27PropertiesOnceWithOneLast) {
  boot_key_services({}, [] {
    device_info_on_system_start();
    omek_thread_start(omek_thread_alloc_ex("Hook thread", 1024, [](void*) -> int32_t {
      sl_info_on_system_start();
      return 0;
    }, nullptr));
    auto* info = static_cast<DeviceInfo*>(omek_record_open(RECORD_DEVICE_INFO));
    device_info_query(info, [](const char* key, const char* value, bool last, void*) {
      queried.push_back({key, value, last});
    }, '_', nullptr);
  });
  run_for(1000);
  peer->open_channel(velkor::host::Channel::kSlInfo);
  run_for(2000);
  // Both sizes are asserted before the loop, which indexes the two lists together.
  ASSERT_EQ(queried.size(), 27u);
  EXPECT_EQ(queried.front().key, "sl_firmware_commit");
  EXPECT_EQ(queried.back().key, "sl_mbr_variant");
  auto records = received(IntercomChannelIdSlInfo);
  ASSERT_EQ(records.size(), 27u);
  int lasts = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(queried[i].key);
    ASSERT_EQ(records[i].size(), sizeof(SlInfoIntercomFrame));
    SlInfoIntercomFrame f;
    memcpy(&f, records[i].data(), sizeof f);
    // Checked before the std::string conversions below, which would read past a field without a
    // terminator.
    ASSERT_NE(memchr(f.key, 0, sizeof f.key), nullptr);
    ASSERT_NE(memchr(f.value, 0, sizeof f.value), nullptr);
    EXPECT_EQ(std::string(f.key), queried[i].key);
    EXPECT_EQ(std::string(f.value), queried[i].value);
    EXPECT_EQ(f.is_last, queried[i].last ? 1 : 0);
    lasts += f.is_last;
  }
  EXPECT_EQ(lasts, 1);
  // The sum proves one flag is set; this proves it is the final record's, byte 258 being the last
  // of 259.
  EXPECT_EQ(records.back()[258], 1);
  EXPECT_TRUE(logged("[D][SlInfo] \x1b[0mInfo sent\r\n"));
}

TEST(SlInfoFrame, LongKeysAndValuesAreCutTo128CharactersAndTerminated) {
  std::string long_text(300, 'v');
  SlInfoIntercomFrame f;
  // Non-zero filler, so the zeros checked below must come from the fill itself.
  memset(&f, 0xAA, sizeof f);
  sl_info_frame_fill(&f, long_text.c_str(), long_text.c_str(), false);
  EXPECT_EQ(std::string(f.key), std::string(128, 'v'));
  EXPECT_EQ(std::string(f.value), std::string(128, 'v'));
  EXPECT_EQ(f.key[128], 0);
  EXPECT_EQ(f.value[128], 0);
  EXPECT_EQ(f.is_last, 0);
  // The frame is reused on purpose: value still holds 128 'v's, and the new text has 17
  // characters, so index 17 onwards must be cleared, not just terminated.
  sl_info_frame_fill(&f, "sl_wifi_mac", "11:22:33:44:55:66", true);
  EXPECT_STREQ(f.key, "sl_wifi_mac");
  EXPECT_EQ(f.is_last, 1);
  for (size_t i = strlen(f.value); i < sizeof f.value; ++i) ASSERT_EQ(f.value[i], 0) << i;
}

}  // namespace
